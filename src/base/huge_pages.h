#pragma once
// Large buffers that are filled in one pass ask for huge pages: one page fault per 2 MiB
// rather than one per 4 KiB, which is most of what filling them costs on a virtual machine.
// It is only advice; where the system has no huge pages, nothing changes.

#include <cstddef>

namespace quillo::memory {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Advises the whole huge pages within [data, data + size) to be backed by huge pages, or, with
// `wanted` false, never to be: a small buffer then never holds a whole huge page resident.
void adviseHugePages(void* data, std::size_t size, bool wanted = true) noexcept;

// Anonymous memory of `size` bytes starting on a multiple of `alignment` (a power of two, at
// least the page size), or null when the system has none to give; freed with unmap().
void* mapAligned(std::size_t size, std::size_t alignment) noexcept;
void unmap(void* data, std::size_t size) noexcept;

}  // namespace quillo::memory
