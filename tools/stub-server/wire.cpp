#include "wire.h"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/text.h"
#include "json/encode.h"
#include "reason_phrases.h"

namespace quillo::stub::wire {
namespace http = boost::beast::http;

namespace {

// The body is not read through the parser: the connection takes Content-Length bytes itself.
using RequestParser = http::request_parser<http::empty_body>;

// The line at the front of `input`, without its line ending.
std::string_view firstLine(std::string_view input) {
  std::string_view line = input.substr(0, input.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), text::isDigit); }

// Absolute form ("http://host/path"): only the path counts. Query and fragment are dropped.
std::string pathOf(std::string_view target) {
  std::size_t schemeEnd = target.find("://");
  if (schemeEnd != std::string_view::npos && !target.empty() && target.front() != '/') {
    std::size_t slash = target.find('/', schemeEnd + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// What the parser holds of the head so far (nothing before the request line is read).
Request describe(const RequestParser& parser) {
  Request req;
  const auto& head = parser.get();
  req.method = std::string(view(head.method_string()));
  if (req.method.empty()) return req;
  req.path = pathOf(view(head.target()));
  req.http10 = head.version() == 10;
  for (const auto& field : head) {
    if (field.name() == http::field::cookie) {
      req.cookies.emplace_back(view(field.value()));
    } else if (field.name() == http::field::authorization) {
      req.authorization = std::string(view(field.value()));
    } else if (text::equalsIgnoringCase(view(field.name_string()), "Idempotency-Key")) {
      req.idempotencyKey = std::string(view(field.value()));
    } else if (field.name() == http::field::expect) {
      if (text::equalsIgnoringCase(view(field.value()), "100-continue")) req.expectContinue = true;
    }
  }
  if (parser.is_header_done()) {
    req.keepAlive = parser.keep_alive();
    req.contentLength = parser.content_length().value_or(0);
  }
  return req;
}

const Refusal kNoTransferEncoding{411, "request bodies need a Content-Length; Transfer-Encoding is not supported"};

// Turns the parser's error into an answer. `rest` is the input from where the parser stopped:
// the request line, or the field it refused.
Refusal refusalFor(const boost::system::error_code& ec, const RequestParser& parser, std::string_view rest) {
  const auto& head = parser.get();
  if (ec == http::error::header_limit) return {431, "request header too large"};
  if (ec == http::error::body_limit) return {413, "request body too large"};
  if (ec == http::error::bad_method || ec == http::error::bad_target) return {400, "malformed request line"};
  if (ec == http::error::bad_version) {
    // Beast refuses any version but 1.0 and 1.1 alike; a well-formed other version is
    // answered as unsupported, anything else (a line ending in a bare LF among them) as malformed.
    const std::size_t lineEnd = rest.find('\n');
    if (lineEnd != std::string_view::npos && (lineEnd == 0 || rest[lineEnd - 1] != '\r')) {
      return {400, "malformed request line"};
    }
    std::string_view line = firstLine(rest);
    std::string_view version = line.substr(line.rfind(' ') + 1);
    if (line.find(' ') != line.rfind(' ') && version.substr(0, 5) == "HTTP/") {
      return {505, "only HTTP/1.1 and HTTP/1.0 are served"};
    }
    return {400, "malformed request line"};
  }
  if (ec == http::error::bad_transfer_encoding) return kNoTransferEncoding;
  if (ec == http::error::bad_content_length) {
    if (head.count(http::field::transfer_encoding) != 0) return kNoTransferEncoding;
    if (head.count(http::field::content_length) != 0) return {400, "conflicting Content-Length fields"};
    // Beast reads a length beyond 64 bits as malformed; here it is merely too large.
    std::string_view line = firstLine(rest);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && allDigits(text::trimBlanks(line.substr(colon + 1)))) {
      return {413, "request body too large"};
    }
    return {400, "malformed Content-Length"};
  }
  if (ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending) {
    return {400, "malformed header field"};
  }
  return {400, "malformed request"};
}

// The reason phrase this server sends with a status.
std::string_view reasonPhraseOrUnknown(int status) {
  const std::string_view phrase = reasonPhrase(status);
  return phrase.empty() ? "Unknown" : phrase;
}

}  // namespace

struct HeadReader::Parser : RequestParser {};

HeadReader::HeadReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

HeadReader::~HeadReader() = default;

HeadReader::Step HeadReader::read(std::string_view input, std::size_t& consumed) {
  consumed = 0;
  if (!parser_) {
    // Blank lines in front of a request line are skipped.
    while (consumed < input.size()) {
      if (input[consumed] == '\n') {
        ++consumed;
      } else if (input.substr(consumed, 2) == "\r\n") {
        consumed += 2;
      } else {
        break;
      }
    }
    if (consumed == input.size() || input.substr(consumed) == "\r") return Step::needMore;
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes_, UINT32_MAX)));
    parser_->body_limit(maxBodyBytes_);
    headBytes_ = 0;
  }

  const std::string_view rest = input.substr(consumed);
  boost::system::error_code ec;
  const std::size_t used = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
  consumed += used;
  headBytes_ += used;
  if (ec == http::error::need_more) {
    // Beast's limit applies to the bytes of one call, and it takes a head in pieces; the
    // limit here is on the whole head.
    if (headBytes_ + (rest.size() - used) <= maxHeaderBytes_) return Step::needMore;
    ec = http::error::header_limit;
  }

  std::unique_ptr<Parser> parser = std::move(parser_);
  request_ = describe(*parser);
  if (ec) {
    refusal_ = refusalFor(ec, *parser, rest.substr(used));
    return Step::refused;
  }
  // The body is framed by Content-Length only.
  if (parser->get().count(http::field::transfer_encoding) != 0) {
    refusal_ = kNoTransferEncoding;
    return Step::refused;
  }
  if (!parser->content_length() && request_.method == "POST") {
    refusal_ = {411, "a POST needs a Content-Length"};
    return Step::refused;
  }
  if (!request_.http10 && parser->get().count(http::field::host) == 0) {
    refusal_ = {400, "an HTTP/1.1 request needs a Host field"};
    return Step::refused;
  }
  return Step::head;
}

std::string errorBody(std::string_view message) {
  json::Map body;
  body.emplace("error", json::Value(std::string(message)));
  auto encoded = json::encode(json::Event(std::move(body)));
  if (encoded.ok()) return std::move(encoded).value();
  return R"({"error":"invalid request"})";
}

void appendAnswer(std::string& out, const Request& request, int status, std::string_view body,
                  std::string_view extraHeaders, bool close) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhraseOrUnknown(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  out += extraHeaders;
  if (close) {
    out += "Connection: close\r\n";
  } else if (request.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (request.method != "HEAD") out += body;
}

}  // namespace quillo::stub::wire
