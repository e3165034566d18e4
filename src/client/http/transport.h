#pragma once
// The HTTP/1.1 client over TCP and TLS: one exchange with its redirects under one time limit
// (body reading included), composed of the request writer, the connection pool, the response
// reader and the redirect policy.

#include <chrono>
#include <memory>

#include "client/http/cookie_jar.h"
#include "client/http/message.h"

namespace quillo::http {

struct TransportOptions {
  bool skipVerify = false;  // accept any certificate
  std::chrono::milliseconds timeout{5000};  // per exchange: resolve to the end of the body
};

class HttpClient final : public Exchanger {
 public:
  HttpClient(TransportOptions options, CookieJar& cookies);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> exchange(const Request& request, Replay replay) override;
  void closeIdleConnections() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::http
