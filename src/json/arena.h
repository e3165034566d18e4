#pragma once
// Where the texts and blocks of JSON values live. A large event is hundreds of thousands of
// small blocks made in one pass and freed in one pass: they are handed out from 2 MiB chunks
// in order, and a chunk goes back to the system once every block in it has been freed. Large
// chunks are backed by huge pages where the system offers them, so that a large event costs a
// few hundred page faults rather than tens of thousands.
//
// Blocks may be freed on any thread; each thread fills chunks of its own.

#include <cstddef>

namespace quillo::json::detail {

// A block of at least `bytes` bytes, aligned for any JSON value; throws std::bad_alloc.
void* allocate(std::size_t bytes);
// Frees a block from allocate(); `bytes` is the size it was asked for.
void release(void* block, std::size_t bytes) noexcept;

// The same for standard containers, such as the reader's stacks of values not yet placed.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { detail::release(block, n * sizeof(T)); }
  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

// How many chunks are mapped now, for tests.
std::size_t chunksMapped() noexcept;

}  // namespace quillo::json::detail
