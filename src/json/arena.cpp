#include "json/arena.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "base/huge_pages.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLO_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLO_ARENA_ASAN 1
#endif
#endif
#ifdef QUILLO_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define QUILLO_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QUILLO_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QUILLO_POISON(address, size) ((void)(address), (void)(size))
#define QUILLO_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace quillo::json::detail {
namespace {

constexpr std::size_t kChunkSize = memory::kHugePageSize;
constexpr std::size_t kAlignment = 8;
// Blocks up to this size come from chunks; larger ones from operator new, and those of a
// huge page or more (the list of a large array) from a mapping of their own.
constexpr std::size_t kLargestInChunk = std::size_t{64} << 10;
// Chunks a thread fills before it asks for huge pages: a small event never pays for a whole
// huge page, nor keeps one resident.
constexpr std::size_t kSmallChunks = 2;
#ifdef QUILLO_ARENA_ASAN
constexpr std::size_t kRedZone = 16;  // poisoned bytes after each block, so that overruns are caught
#else
constexpr std::size_t kRedZone = 0;
#endif

// The head of a chunk. While a thread hands out blocks from it, `live` is kOwned less the
// blocks freed; when the thread moves on it subtracts kOwned less the blocks it handed out,
// which leaves the number still in use. Whoever brings it to zero unmaps the chunk.
constexpr std::int64_t kOwned = std::int64_t{1} << 62;
struct alignas(64) Chunk {
  std::atomic<std::int64_t> live{kOwned};
};

std::atomic<std::size_t> mappedChunks{0};

Chunk* mapChunk(bool huge) {
  // Aligned to its size: that is how a block finds its chunk, and where a huge page starts.
  void* area = memory::mapAligned(kChunkSize, kChunkSize);
  if (area == nullptr) throw std::bad_alloc();
  memory::adviseHugePages(area, kChunkSize, huge);
  mappedChunks.fetch_add(1, std::memory_order_relaxed);
  auto* chunk = new (area) Chunk;
  QUILLO_POISON(chunk + 1, kChunkSize - sizeof(Chunk));
  return chunk;
}

void unmapChunk(Chunk* chunk) {
  QUILLO_UNPOISON(chunk, kChunkSize);
  memory::unmap(chunk, kChunkSize);
  mappedChunks.fetch_sub(1, std::memory_order_relaxed);
}

void drop(Chunk* chunk, std::int64_t blocks) {
  if (chunk->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) unmapChunk(chunk);
}

// The chunk a thread is filling.
class ThreadArena {
 public:
  ThreadArena() = default;
  ThreadArena(const ThreadArena&) = delete;
  ThreadArena& operator=(const ThreadArena&) = delete;
  ~ThreadArena() { moveOn(); }

  void* take(std::size_t bytes) {
    const std::size_t step = (std::max<std::size_t>(bytes, 1) + kRedZone + kAlignment - 1) & ~(kAlignment - 1);
    if (static_cast<std::size_t>(end_ - next_) < step) {
      moveOn();
      chunk_ = mapChunk(chunksMade_++ >= kSmallChunks);
      next_ = reinterpret_cast<char*>(chunk_ + 1);
      end_ = reinterpret_cast<char*>(chunk_) + kChunkSize;
    }
    void* block = next_;
    next_ += step;
    ++handedOut_;
    QUILLO_UNPOISON(block, bytes);
    return block;
  }

 private:
  void moveOn() {
    if (chunk_ == nullptr) return;
    drop(chunk_, kOwned - handedOut_);
    chunk_ = nullptr;
    next_ = end_ = nullptr;
    handedOut_ = 0;
  }

  Chunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::int64_t handedOut_ = 0;
  std::size_t chunksMade_ = 0;
};

thread_local ThreadArena threadArena;

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes <= kLargestInChunk) return threadArena.take(bytes);
  if (bytes < memory::kHugePageSize) return ::operator new(bytes);
  void* block = memory::mapAligned(bytes, memory::kHugePageSize);
  if (block == nullptr) throw std::bad_alloc();
  memory::adviseHugePages(block, bytes);
  return block;
}

void release(void* block, std::size_t bytes) noexcept {
  if (bytes <= kLargestInChunk) {
    QUILLO_POISON(block, bytes);
    drop(reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkSize - 1)), 1);
  } else if (bytes < memory::kHugePageSize) {
    ::operator delete(block);
  } else {
    memory::unmap(block, bytes);
  }
}

std::size_t chunksMapped() noexcept { return mappedChunks.load(std::memory_order_relaxed); }

}  // namespace quillo::json::detail
