#pragma once
// Name resolution under the exchange's deadline. Literal addresses resolve at once; names are
// looked up by getaddrinfo on a detached helper thread that the caller waits for only until the
// deadline, so a lookup that hangs can hold up neither the exchange nor the end of the process.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillo::http {

struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses of `host` (a name or a literal IPv4/IPv6 address without brackets) for TCP, in
// the resolver's order. Errors: "lookup nosuch.invalid: no such host" (kind Lookup), and the
// header time-out when the deadline passes first.
Result<std::vector<ResolvedAddress>> lookupHost(const std::string& host, const std::string& port,
                                                std::chrono::steady_clock::time_point deadline);

// The address when `host` is a literal IPv4/IPv6 address (a zone suffix allowed), else nothing.
bool literalAddress(const std::string& host, const std::string& port, ResolvedAddress& out);

// The failure text of a getaddrinfo result code: "lookup <host>: no such host".
std::string lookupErrorText(const std::string& host, int code, int savedErrno);

}  // namespace quillo::http
