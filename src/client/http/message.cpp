#include "client/http/message.h"

#include <algorithm>
#include <cstdint>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::http {
namespace {

bool sameName(std::string_view a, std::string_view b) { return text::equalsIgnoringCase(a, b); }

}  // namespace

void Headers::set(std::string name, std::string value) {
  // The field keeps the place of the first one of its name; the others go.
  auto first = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return sameName(f.first, name); });
  if (first == fields.end()) {
    fields.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  const std::string_view kept = first->first;
  fields.erase(std::remove_if(std::next(first), fields.end(), [kept](const auto& f) { return sameName(f.first, kept); }),
               fields.end());
}

void Headers::add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  fields.erase(std::remove_if(fields.begin(), fields.end(), [name](const auto& f) { return sameName(f.first, name); }),
               fields.end());
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields) {
    if (sameName(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& f : fields) {
    if (sameName(f.first, name)) values.push_back(f.second);
  }
  return values;
}

Status drainAndClose(Body& body, std::size_t limit) {
  char scratch[4096];
  Status drained;
  for (std::size_t total = 0; total < limit;) {
    Result<std::size_t> got = body.read(scratch, std::min(sizeof scratch, limit - total));
    if (!got.ok()) {
      drained = got.takeError();
      break;
    }
    if (*got == 0) break;
    total += *got;
  }
  body.close();
  return drained;
}

namespace {

// What a short body may take off the connection per byte it gives, and beside that: one-byte
// chunks and gzip's framing fit well inside, an endless stream that gives nothing does not.
constexpr std::size_t kReceivedPerByte = 16;
constexpr std::size_t kReceivedBeside = 64 * 1024;

}  // namespace

void drainShortAndClose(Response& response, std::size_t limit) {
  if (const std::string* length = response.headers.find("Content-Length")) {
    // Not a number: the framing decides, and the drain finds out.
    const Result<std::int64_t> declared = text::parseInteger(*length, text::IntegerSyntax{}, 0, INT64_MAX);
    if (declared.ok() && static_cast<std::uint64_t>(declared.value()) > limit) {
      response.body->close();
      return;
    }
  }
  response.body->limitReceived(kReceivedPerByte * limit + kReceivedBeside);
  // One byte past the limit: a body of exactly `limit` bytes is then read to its end, chunked
  // ones too, whose last chunk comes after their last byte.
  (void)drainAndClose(*response.body, limit + 1);  // a failed read leaves it closed: enough
}

}  // namespace quillo::http
