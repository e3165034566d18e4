// gzip from bytes: whole, in any pieces, several members, and the faults.

#include "client/http/gzip_body.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_server.h"

namespace {

struct Inflated {
  std::string text;
  std::string error;
  bool midStream = false;
};

// Feeds `gzipped` in pieces of `piece` bytes and collects what comes out in pieces of `out`.
Inflated inflateAll(const std::string& gzipped, std::size_t piece, std::size_t out) {
  http::GzipInflater inflater;
  Inflated result;
  std::string buffer(out, '\0');
  for (std::size_t at = 0; at < gzipped.size(); at += piece) {
    inflater.feed(gzipped.data() + at, std::min(piece, gzipped.size() - at));
    while (!inflater.needsInput()) {
      Result<std::size_t> got = inflater.inflate(buffer.data(), buffer.size());
      if (!got) {
        result.error = got.error().text;
        return result;
      }
      if (*got == 0) break;
      result.text.append(buffer.data(), *got);
    }
  }
  result.midStream = inflater.midStream();
  return result;
}

TEST(GzipInflater, DecodesInAnyPieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string gzipped = testsupport::gzipCompress(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, gzipped.size()}) {
    for (std::size_t out : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(piece) + " in, " + std::to_string(out) + " out");
      const Inflated got = inflateAll(gzipped, piece, out);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.text, text);
      EXPECT_FALSE(got.midStream);
    }
  }
}

TEST(GzipInflater, MembersInARowAndFaults) {
  const std::string one = testsupport::gzipCompress("hello, ");
  const std::string two = testsupport::gzipCompress("world");
  EXPECT_EQ(inflateAll(one + two, 3, 64).text, "hello, world");

  const Inflated cut = inflateAll(one.substr(0, one.size() - 4), 64, 64);
  EXPECT_EQ(cut.error, "");
  EXPECT_TRUE(cut.midStream);  // the input ending here is a cut

  EXPECT_EQ(inflateAll("not gzip at all", 64, 64).error, "gzip: invalid header");

  std::string badSum = one;
  badSum[badSum.size() - 5] ^= 0x55;  // the CRC-32 of the text
  EXPECT_EQ(inflateAll(badSum, 64, 64).error, "gzip: invalid checksum");

  std::string corrupt = one;
  corrupt[10] = '\xff';  // the first byte of the deflate data: a reserved block type
  EXPECT_EQ(inflateAll(corrupt, 64, 64).error, "flate: corrupt input");
}

}  // namespace
