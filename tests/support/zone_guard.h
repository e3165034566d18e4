#pragma once
// Sets TZ for the life of the guard (POSIX zone texts such as "UTC0" or "IST-5:30" need no
// zone database), then restores what was there.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillo::testsupport {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quillo::testsupport
