#pragma once
// Whether this build runs under AddressSanitizer: its shadow memory counts in every peak and
// address-space limit, so the tests that measure or lower them skip there.

namespace quillo::testsupport {

constexpr bool builtWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace quillo::testsupport
