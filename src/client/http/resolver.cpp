/*
 * Turns a host and port into socket addresses for TCP. A literal address is converted on the
 * calling thread; anything else goes to a helper thread that runs getaddrinfo and publishes its
 * outcome in a shared record under that record's mutex. The caller sleeps on the record's
 * condition variable until the outcome or the deadline comes, then words the failure or takes the
 * addresses.
 */
#include "client/http/resolver.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "client/http/fault.h"
#include "client/http/message.h"

namespace quillo::http {
namespace {

// Shared by the waiting caller and the helper thread; whichever finishes last frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int code = 0;
  int savedErrno = 0;
  std::vector<ResolvedAddress> addresses;
};

// Copies each address by value, in list order, so the caller can free the list right after.
std::vector<ResolvedAddress> collect(const addrinfo* list) {
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The size check keeps the memcpy below inside `storage`.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    ResolvedAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(address);
  }
  return out;
}

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list one address several times, once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

}  // namespace

std::string lookupErrorText(const std::string& host, int code, int savedErrno) {
  std::string reason;
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      reason = "no such host";
      break;
    case EAI_AGAIN:
      reason = "temporary failure in name resolution";
      break;
    case EAI_SYSTEM:
      reason = text::systemErrorText(savedErrno);
      break;
    default: {
      reason = gai_strerror(code);
      text::lowerFirstLetter(reason);
    }
  }
  return "lookup " + host + ": " + reason;
}

bool literalAddress(const std::string& host, const std::string& port, ResolvedAddress& out) {
  // The numeric flags rule out any name lookup, so this call does not wait on the network; a port
  // such as "http" fails here too.
  const addrinfo hints = streamHints(AI_NUMERICHOST | AI_NUMERICSERV);
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  std::vector<ResolvedAddress> found = collect(list);
  freeaddrinfo(list);
  if (found.empty()) return false;
  out = found.front();
  return true;
}

Result<std::vector<ResolvedAddress>> lookupHost(const std::string& host, const std::string& port,
                                                std::chrono::steady_clock::time_point deadline) {
  ResolvedAddress literal;
  if (literalAddress(host, port, literal)) return std::vector<ResolvedAddress>{literal};
  if (std::chrono::steady_clock::now() >= deadline) return headerTimeout();

  auto pending = std::make_shared<PendingLookup>();
  try {
    // Everything is captured by value: after a time-out the caller's strings may be gone while
    // getaddrinfo still runs.
    std::thread([pending, host, port] {
      const addrinfo hints = streamHints(AI_NUMERICSERV);
      addrinfo* list = nullptr;
      const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      // errno belongs to the thread, so it is saved here, before later calls can change it.
      const int savedErrno = errno;
      std::vector<ResolvedAddress> found;
      if (code == 0) {
        found = collect(list);
        freeaddrinfo(list);
      }
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->code = code;
      pending->savedErrno = savedErrno;
      pending->addresses = std::move(found);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return error(Fault::Lookup, "lookup " + host + ": " + text::systemErrorText(e.code().value()));
  }

  std::unique_lock<std::mutex> lock(pending->mutex);
  // The predicate covers a helper that finished before the wait began, as well as spurious
  // wake-ups.
  if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
    return headerTimeout();  // the helper finishes on its own and frees nothing we hold
  }
  if (pending->code != 0) return error(Fault::Lookup, lookupErrorText(host, pending->code, pending->savedErrno));
  // Reached when getaddrinfo succeeded but collect kept none of its entries.
  if (pending->addresses.empty()) return error(Fault::Lookup, "lookup " + host + ": no such host");
  return std::move(pending->addresses);
}

}  // namespace quillo::http
