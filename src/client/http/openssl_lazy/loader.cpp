// Loads OpenSSL's libraries on the first call of one of their functions (see trampolines.S),
// so that the tool maps them only in a run that speaks TLS.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef QUILLO_LIBSSL_SONAME
#error "QUILLO_LIBSSL_SONAME names the TLS library to load"
#endif
#ifndef QUILLO_LIBCRYPTO_SONAME
#error "QUILLO_LIBCRYPTO_SONAME names the crypto library to load"
#endif

namespace {

// One slot of trampolines.S.
struct LazySlot {
  void* target;
  const char* name;
  long library;  // 0 libssl, 1 libcrypto
};

constexpr const char* kLibraries[2] = {QUILLO_LIBSSL_SONAME, QUILLO_LIBCRYPTO_SONAME};
// The symbol version the tool was built against; a plain look-up serves a library without it.
constexpr const char* kSymbolVersion = "OPENSSL_3.0.0";

std::mutex loading;
void* handles[2] = {nullptr, nullptr};

// The library's handle, loading it (and what it needs) once; null with `why` filled on failure.
void* library(long index, char* why, std::size_t size) {
  std::lock_guard<std::mutex> lock(loading);
  if (handles[index] == nullptr) {
    handles[index] = ::dlopen(kLibraries[index], RTLD_LAZY | RTLD_LOCAL);
    if (handles[index] == nullptr && why != nullptr && size > 0) {
      const char* reason = ::dlerror();
      std::strncpy(why, reason != nullptr ? reason : kLibraries[index], size - 1);
      why[size - 1] = '\0';
    }
  }
  return handles[index];
}

// Points the slot at its function; false when the library lacks it.
bool resolve(LazySlot& slot, void* handle) {
  void* target = ::dlvsym(handle, slot.name, kSymbolVersion);
  if (target == nullptr) target = ::dlsym(handle, slot.name);
  if (target == nullptr) return false;
  __atomic_store_n(&slot.target, target, __ATOMIC_RELEASE);
  return true;
}

[[noreturn]] void giveUp(const char* what, const char* detail) {
  // No way back to the caller from inside an OpenSSL call: report and end the run as any
  // other failure after the options were read does.
  const char* parts[] = {"quillo-create-remote: ", what, ": ", detail, "\n"};
  for (const char* part : parts) {
    if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
  }
  ::_exit(1);
}

}  // namespace

// The slots of trampolines.S, from the linker's bounds of their section.
extern "C" LazySlot __start_quillo_openssl_slots[];  // NOLINT: named by the linker
extern "C" LazySlot __stop_quillo_openssl_slots[];   // NOLINT

// Loads both libraries and looks up every function of symbols.inc ahead of the first TLS
// call, so that a missing library or function fails the exchange with a readable reason
// instead of ending the run from inside an OpenSSL call: 1 on success, else 0 with `why` filled.
extern "C" int quillo_openssl_load(char* why, std::size_t size) {
  void* libraries[2] = {library(0, why, size), nullptr};
  if (libraries[0] == nullptr) return 0;
  libraries[1] = library(1, why, size);
  if (libraries[1] == nullptr) return 0;
  for (LazySlot* slot = __start_quillo_openssl_slots; slot != __stop_quillo_openssl_slots; ++slot) {
    if (!resolve(*slot, libraries[slot->library])) {
      std::snprintf(why, size, "function %s not found in %s", slot->name, kLibraries[slot->library]);
      return 0;
    }
  }
  return 1;
}

// Called by the trampoline of a function whose slot still points at its resolver: a call
// made before quillo_openssl_load (which resolves every slot). Such a call has no way to
// fail, so a missing library or function ends the run here.
extern "C" __attribute__((visibility("hidden"))) void* quillo_openssl_resolve(LazySlot* slot) {
  char why[256] = {};
  void* handle = library(slot->library, why, sizeof why);
  if (handle == nullptr) giveUp("cannot load OpenSSL", why);
  if (!resolve(*slot, handle)) giveUp("OpenSSL function not found", slot->name);
  return slot->target;
}
