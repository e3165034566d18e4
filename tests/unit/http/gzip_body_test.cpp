// The gzip inflater on compressed bytes held in memory, fed in pieces of any size: members one
// after another, and whatever follows a member.

#include "client/http/gzip_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::gzipCompress;

struct Inflated {
  std::string text;
  std::string error;  // "" when none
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
  const std::string member = gzipCompress("abcdef");
  EXPECT_TRUE(inflateAll(member.substr(0, member.size() - 1), 3).cut);
  EXPECT_TRUE(inflateAll(gzipCompress("ab") + member.substr(0, 4), 3).cut);
  // One byte cannot show a header to be wrong: it may begin the next member.
  EXPECT_TRUE(inflateAll(gzipCompress("ab") + std::string(1, '\0'), 3).cut);
  EXPECT_FALSE(inflateAll(member, 3).cut);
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

TEST(GzipInflater, FaultsInTheirOwnWords) {
  const std::string member = gzipCompress("hello, world");
  EXPECT_EQ(inflateAll("not gzip at all", 64).error, "gzip: invalid header");

  std::string badSum = member;
  badSum[badSum.size() - 5] ^= 0x55;  // the CRC-32 of the text
  EXPECT_EQ(inflateAll(badSum, 64).error, "gzip: invalid checksum");

  std::string corrupt = member;
  corrupt[10] = '\xff';  // the first byte of the deflate data: a reserved block type
  EXPECT_EQ(inflateAll(corrupt, 64).error, "flate: corrupt input");
}

}  // namespace
