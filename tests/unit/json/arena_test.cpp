#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/arena.h"
#include "json/decode.h"
#include "json/encode.h"
#include "support/string_reader.h"

using namespace quillo;

namespace quillo::json {
namespace {

struct Block {
  unsigned char* bytes;
  std::size_t size;
};

Block filled(std::size_t size, unsigned char seed) {
  auto* bytes = static_cast<unsigned char*>(detail::allocate(size));
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return {bytes, size};
}

bool intact(const Block& block, unsigned char seed) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.bytes[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  }
  return true;
}

// Every size keeps its bytes next to its neighbours: the small ones share chunks, the middle
// ones come from operator new and the largest have mappings of their own.
TEST(Arena, BlocksOfEverySizeKeepTheirBytes) {
  const std::vector<std::size_t> sizes = {1,         7,         8,           9,           24,      4096,
                                          65535,     65536,     65537,       1 << 20,     2 << 20, (2 << 20) - 1,
                                          (5 << 20) + 3, 100,   3};
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < sizes.size(); ++i) blocks.push_back(filled(sizes[i], static_cast<unsigned char>(i)));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(intact(blocks[i], static_cast<unsigned char>(i))) << sizes[i];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i].bytes) % 8, 0u) << sizes[i];
  }
  for (const Block& block : blocks) detail::release(block.bytes, block.size);
}

// A chunk is unmapped only when every block in it has been freed and its thread has moved on,
// whichever thread frees the last block.
TEST(Arena, AChunkGoesBackWithItsLastBlockFromAnyThread) {
  const std::size_t before = detail::chunksMapped();
  std::vector<Block> blocks;
  std::jthread maker([&] {
    for (int i = 0; i < 5000; ++i) blocks.push_back(filled(1000, static_cast<unsigned char>(i)));  // over 2 chunks
  });
  maker.join();
  const std::size_t made = detail::chunksMapped() - before;
  ASSERT_GE(made, 3u);

  // All but the first block: every chunk but the first goes.
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    ASSERT_TRUE(intact(blocks[i], static_cast<unsigned char>(i)));
    detail::release(blocks[i].bytes, blocks[i].size);
  }
  EXPECT_EQ(detail::chunksMapped(), before + 1);
  EXPECT_TRUE(intact(blocks[0], 0));
  detail::release(blocks[0].bytes, blocks[0].size);
  EXPECT_EQ(detail::chunksMapped(), before);
}

// A large event read on one thread and taken apart by the writer on another leaves nothing
// mapped, and its text is the same as the one written from a copy.
TEST(Arena, ALargeEventIsGivenBackWhileItIsWritten) {
  std::string text = R"({"items":[)";
  for (int i = 0; i < 40000; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"a name longer than fourteen bytes )" + std::to_string(i) +
            R"(","tags":["x","y"],"nested":{"k":[1,2,{"deep":"text of some length here"}]}})";
  }
  text += "]}";

  const std::size_t before = detail::chunksMapped();
  Result<Event> event = Error(ErrorKind::Other, "not read");
  std::jthread reader([&] {
    testsupport::StringReader in(text);
    event = decodeEvent(in);
  });
  reader.join();
  ASSERT_TRUE(event) << event.error().text;
  EXPECT_GT(detail::chunksMapped(), before + 2);

  Result<std::string> expected = encode(*event);
  ASSERT_TRUE(expected);
  std::string written;
  ASSERT_TRUE(encodeReleasing(written, std::move(*event)));
  EXPECT_EQ(written, *expected);
  EXPECT_EQ(detail::chunksMapped(), before);
}

}  // namespace
}  // namespace quillo::json
