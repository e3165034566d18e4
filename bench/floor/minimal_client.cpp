// The floor that bench/floor.sh measures the tool against: the same login + event over one kept-alive
// connection, written the shortest way with Boost.Beast, synchronous, OpenSSL linked at start-up.
// It verifies the chain and the host against exactly the roots the environment names (the file in
// SSL_CERT_FILE loaded whole, the hashed directory in SSL_CERT_DIR looked up lazily), reads the
// event from standard input and prints the answer's body. Built twice by floor.sh only: with
// OpenSSL, and with -DFLOOR_PLAIN_HTTP without it (the plain-http floor loads no TLS library).
//
//   minimal_client http[s]://127.0.0.1:PORT/BASE PASSWORD < event.json
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifndef FLOOR_PLAIN_HTTP
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

template <class Stream>
int exchange(Stream& stream, const std::string& host, const std::string& base, const std::string& password,
             const std::string& event) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> login{http::verb::post, base + "/quillo/login", 11};
  login.set(http::field::host, host);
  login.set(http::field::content_type, "application/x-www-form-urlencoded");
  login.body() = "username=rask&password=" + password;
  login.prepare_payload();
  http::write(stream, login);
  http::response<http::string_body> answer;
  http::read(stream, buffer, answer);
  if (answer.result_int() != 200) return 1;
  std::string cookie(answer[http::field::set_cookie]);
  cookie = cookie.substr(0, cookie.find(';'));

  http::request<http::string_body> post{http::verb::post, base + "/quillo/events", 11};
  post.set(http::field::host, host);
  post.set(http::field::content_type, "application/json");
  post.set(http::field::cookie, cookie);
  post.body() = event;
  post.prepare_payload();
  http::write(stream, post);
  http::response<http::string_body> created;
  http::read(stream, buffer, created);
  std::cout << created.body() << '\n';
  return created.result_int() == 201 || created.result_int() == 200 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string url = argv[1];
  const bool tls = url.rfind("https://", 0) == 0;
  const std::string rest = url.substr(tls ? 8 : 7);
  const std::string authority = rest.substr(0, rest.find('/'));
  const std::string base = rest.substr(authority.size());
  const std::string host = authority.substr(0, authority.rfind(':'));
  const std::string port = authority.substr(host.size() + 1);
  const std::string event{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service);
    if (!tls) {
      tcp::socket socket(io);
      asio::connect(socket, endpoints);
      return exchange(socket, authority, base, argv[2], event);
    }
#ifdef FLOOR_PLAIN_HTTP
    return 2;
#else
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (const char* file = std::getenv("SSL_CERT_FILE")) ctx.load_verify_file(file);
    if (const char* dir = std::getenv("SSL_CERT_DIR")) ctx.add_verify_path(dir);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return 1;
    }
    asio::connect(stream.lowest_layer(), endpoints);
    stream.handshake(asio::ssl::stream_base::client);
    return exchange(stream, authority, base, argv[2], event);
#endif
  } catch (const std::exception& e) {
    std::cerr << "minimal_client: " << e.what() << '\n';
    return 1;
  }
}
