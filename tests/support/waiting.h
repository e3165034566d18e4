#pragma once
// How long a test waits for something that is bound to happen: a request reaching a server, a
// child ending, a line arriving. Such a wait returns as soon as the event comes, so its budget
// costs nothing on a quiet machine; a minute keeps a test that runs beside other heavy work (a
// second copy of the suite, a sanitizer build) from failing on a slow moment. A wait that ends
// at its budget means a broken run, not a slow one.
//
// A test that starts a thread holds it in a std::jthread (or a container of them): the thread is
// joined however the test leaves its scope, a failed ASSERT's early return included, so a test
// never ends with a joinable thread (which would end the whole test program).

#include <chrono>

namespace quillo::testsupport {

inline constexpr std::chrono::milliseconds kEventWait = std::chrono::minutes(1);

}  // namespace quillo::testsupport
