// The gzip inflater on compressed bytes held in memory, fed in pieces of any size: members one
// after another, whatever follows a member, each optional header field, and a fault in each
// part of a member.

#include "client/http/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/http/fault.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::gzipCompress;

struct Inflated {
  std::string text;
  std::string error;  // "" when none
  std::optional<http::Fault> fault;
  bool cut = false;   // the input ended inside a member
};

// Feeds `compressed` in pieces of `piece` bytes and reads out through a small buffer, as the
// response reader does.
Inflated inflateAll(const std::string& compressed, std::size_t piece) {
  http::GzipInflater inflater;
  Inflated out;
  char buffer[5];
  for (std::size_t at = 0; at < compressed.size(); at += piece) {
    inflater.feed(compressed.data() + at, std::min(piece, compressed.size() - at));
    for (;;) {
      Result<std::size_t> got = inflater.inflate(buffer, sizeof buffer);
      if (!got.ok()) {
        out.error = got.error().text;
        out.fault = http::faultOf(got.error());
        return out;
      }
      if (*got == 0) break;
      out.text.append(buffer, *got);
    }
    if (!inflater.needsInput()) {
      out.error = "<fed bytes left unread>";
      return out;
    }
  }
  out.cut = inflater.midStream();
  return out;
}

// The optional parts of a gzip header; a field left unset is left out (FLG bit clear).
struct HeaderFields {
  bool text = false;
  std::optional<std::string> extra = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> comment = std::nullopt;
  bool headerCrc = false;

  // Where the header ends: 10 fixed bytes, then the fields in this order.
  std::size_t size() const {
    return 10 + (extra ? 2 + extra->size() : 0) + (name ? name->size() + 1 : 0) + (comment ? comment->size() + 1 : 0) +
           (headerCrc ? 2 : 0);
  }
};

// `text` as one gzip member whose header zlib writes with `fields`: an encoder other than the
// reader under test.
std::string gzipWith(const std::string& text, const HeaderFields& fields) {
  std::string extra = fields.extra.value_or("");
  gz_header header{};
  header.text = fields.text ? 1 : 0;
  header.time = 0x5a5a5a5a;
  header.os = 3;
  header.extra = fields.extra ? reinterpret_cast<Bytef*>(extra.data()) : Z_NULL;
  header.extra_len = static_cast<uInt>(extra.size());
  header.name = fields.name ? reinterpret_cast<Bytef*>(const_cast<char*>(fields.name->c_str())) : Z_NULL;
  header.comment = fields.comment ? reinterpret_cast<Bytef*>(const_cast<char*>(fields.comment->c_str())) : Z_NULL;
  header.hcrc = fields.headerCrc ? 1 : 0;
  return testsupport::gzipCompress(text, [&header](z_stream& zs) { deflateSetHeader(&zs, &header); });
}

TEST(GzipInflater, EveryOptionalHeaderField) {
  const std::string text = R"({"id":"42"})";
  struct Case {
    std::string name;
    HeaderFields fields;
  };
  const std::vector<Case> cases = {
      {"no optional field", {}},
      {"FTEXT", {.text = true}},
      {"FEXTRA", {.extra = std::string("AP\x04\x00\x00\x01\xff\x1f", 8)}},
      {"FEXTRA of length 0", {.extra = ""}},
      {"FEXTRA of 300 bytes (a length over one byte)", {.extra = std::string(300, '\x8b')}},
      {"FNAME", {.name = "answer.json"}},
      {"FNAME empty", {.name = ""}},
      {"FNAME of 100000 bytes", {.name = std::string(100000, 'n')}},
      {"FCOMMENT", {.comment = "made for the test"}},
      {"FHCRC", {.headerCrc = true}},
      {"all of them", {.text = true, .extra = "xy", .name = "a", .comment = "b", .headerCrc = true}},
  };
  for (const Case& c : cases) {
    const std::string member = gzipWith(text, c.fields);
    ASSERT_EQ(static_cast<unsigned char>(member[3]) & 0x1f,
              (c.fields.text ? 1 : 0) | (c.fields.headerCrc ? 2 : 0) | (c.fields.extra ? 4 : 0) | (c.fields.name ? 8 : 0) |
                  (c.fields.comment ? 16 : 0))
        << c.name;
    // Alone, and as the second member behind a plain one: each member's header is read afresh.
    for (const std::string& compressed : {member, gzipCompress("<-") + member}) {
      const std::string expected = compressed == member ? text : "<-" + text;
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, compressed.size()}) {
        SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
        const Inflated got = inflateAll(compressed, piece);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.text, expected);
        EXPECT_FALSE(got.cut);
      }
    }
  }
}

TEST(GzipInflater, MembersInARowAndBytesAfterAMember) {
  struct Case {
    std::string name;
    std::string compressed;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one member", gzipCompress(R"({"id":"42"})"), R"({"id":"42"})", ""},
      // Each member starts the inflater afresh.
      {"two members", gzipCompress(R"({"id":"4)") + gzipCompress(R"(2"})"), R"({"id":"42"})", ""},
      {"an empty member between two", gzipCompress("ab") + gzipCompress("") + gzipCompress("cd"), "abcd", ""},
      {"an empty member alone", gzipCompress(""), "", ""},
      // What follows a member is read as the next member's header.
      {"bytes after a member", gzipCompress(R"({"id":)") + "not gzip", R"({"id":)", "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.compressed.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Inflated got = inflateAll(c.compressed, piece);
      EXPECT_EQ(got.text, c.text);
      EXPECT_EQ(got.error, c.error);
      EXPECT_FALSE(got.cut);
    }
  }
}

TEST(GzipInflater, InputEndingInsideAMemberIsACut) {
  // A member with a name and a header CRC: 10 fixed bytes, "n\0", the CRC-16, deflate data,
  // then the CRC-32 and the length.
  const HeaderFields fields{.name = "n", .headerCrc = true};
  const std::string member = gzipWith("abcdef", fields);
  const std::size_t dataAt = fields.size();
  const std::size_t trailerAt = member.size() - 8;
  struct Case {
    std::string name;
    std::string compressed;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"no bytes at all", "", false},
      {"the whole member", member, false},
      {"one byte of the magic", member.substr(0, 1), true},
      {"inside the fixed header", member.substr(0, 5), true},
      {"inside the name", member.substr(0, 11), true},
      {"inside the header CRC", member.substr(0, dataAt - 1), true},
      {"the header whole, no data", member.substr(0, dataAt), true},
      {"inside the data", member.substr(0, dataAt + 2), true},
      {"the data whole, no trailer", member.substr(0, trailerAt), true},
      {"the CRC-32 whole, no length", member.substr(0, trailerAt + 4), true},
      {"one byte short", member.substr(0, member.size() - 1), true},
      {"a member and the start of the next", gzipCompress("ab") + member.substr(0, 4), true},
      // One byte cannot show a header to be wrong: it may begin the next member.
      {"a member and one byte after it", gzipCompress("ab") + std::string(1, '\0'), true},
      // The method is judged together with the flags byte after it.
      {"a wrong method without the flags after it", "\x1f\x8b\x07", true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::max<std::size_t>(c.compressed.size(), 1)}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Inflated got = inflateAll(c.compressed, piece);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.cut, c.cut);
    }
  }
}

TEST(GzipInflater, ALongTextInAnyPieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string compressed = gzipCompress(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, compressed.size()}) {
    SCOPED_TRACE(piece);
    const Inflated got = inflateAll(compressed, piece);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.text, text);
    EXPECT_FALSE(got.cut);
  }
}

// `compressed` with its byte at `at` (from the end when negative) replaced by `change(byte)`.
template <class Change>
std::string altered(std::string compressed, std::ptrdiff_t at, Change change) {
  const std::size_t i = at < 0 ? compressed.size() - static_cast<std::size_t>(-at) : static_cast<std::size_t>(at);
  compressed[i] = static_cast<char>(change(static_cast<unsigned char>(compressed[i])));
  return compressed;
}

TEST(GzipInflater, FaultsInTheirOwnWords) {
  const std::string plain = gzipCompress("hello, world");
  const HeaderFields fields{.name = "greeting", .headerCrc = true};
  const std::string named = gzipWith("hello, world", fields);
  const auto ptrdiff = [](std::size_t n) { return static_cast<std::ptrdiff_t>(n); };
  const auto set = [](unsigned char value) { return [value](unsigned char) { return value; }; };
  const auto flip = [](unsigned char bits) { return [bits](unsigned char byte) { return byte ^ bits; }; };
  const std::string header = "gzip: invalid header";
  const std::string checksum = "gzip: invalid checksum";
  const std::string corrupt = "flate: corrupt input";
  struct Case {
    std::string name;
    std::string compressed;
    std::string error;
    std::optional<std::string> text;  // what came out before the fault, when it is certain
  };
  const std::vector<Case> cases = {
      {"not gzip at all", "not gzip at all", header, ""},
      {"first magic byte", altered(plain, 0, set(0x1e)), header, ""},
      {"second magic byte", altered(plain, 1, set(0x8c)), header, ""},
      {"method 7", altered(plain, 2, set(7)), header, ""},
      {"reserved flag 0x20", altered(plain, 3, flip(0x20)), header, ""},
      {"reserved flag 0x40", altered(plain, 3, flip(0x40)), header, ""},
      {"reserved flag 0x80", altered(plain, 3, flip(0x80)), header, ""},
      {"header CRC", altered(named, ptrdiff(fields.size()) - 1, flip(0x01)), header, ""},
      {"a name byte under the header CRC", altered(named, 10, flip(0x01)), header, ""},
      {"a reserved block type first in the data", altered(plain, 10, set(0xff)), corrupt, ""},
      {"a reserved block type after a header", altered(named, ptrdiff(fields.size()), set(0xff)), corrupt, ""},
      {"CRC-32 low byte", altered(plain, -8, flip(0x01)), checksum, std::nullopt},
      {"CRC-32 high byte", altered(plain, -5, flip(0x55)), checksum, std::nullopt},
      {"length low byte", altered(plain, -4, flip(0x01)), checksum, std::nullopt},
      {"length high byte", altered(plain, -1, flip(0x80)), checksum, std::nullopt},
      // The CRC-32 is judged as soon as its four bytes are in.
      {"CRC-32, the length cut off", altered(plain, -8, flip(0x01)).substr(0, plain.size() - 4), checksum,
       std::nullopt},
      {"the second member's magic", gzipCompress("ab") + altered(plain, 0, set(0x1e)), header, "ab"},
      {"the second member's header CRC", gzipCompress("ab") + altered(named, 10, flip(0x01)), header, "ab"},
      {"the second member's length", gzipCompress("ab") + altered(plain, -4, flip(0x01)), checksum, std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.compressed.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Inflated got = inflateAll(c.compressed, piece);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.fault, http::Fault::MalformedAnswer);
      if (c.text) {
        EXPECT_EQ(got.text, *c.text);
      }
    }
  }
}

}  // namespace
