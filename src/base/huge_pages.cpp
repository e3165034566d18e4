/*
 * Computes aligned ranges for mmap, munmap and madvise. mapAligned() and unmap() round a size up
 * alike, so unmap() takes the size first asked for.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quillo::memory {
namespace {

std::size_t wholePages(std::size_t size) {
  static const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + pageSize - 1) & ~(pageSize - 1);
}

}  // namespace

void adviseHugePages(void* data, std::size_t size, bool wanted) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounded inward, so that memory beside the buffer gets no advice: 3 MiB starting at 1 MiB
  // leaves the range from 2 to 4 MiB.
  const std::uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePageSize - 1);
  if (first >= last) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, wanted ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

void* mapAligned(std::size_t size, std::size_t alignment) noexcept {
  // Whole pages keep both cuts below on page boundaries, as munmap needs.
  size = wholePages(size);
  // Enough for the size wherever the alignment falls; the ends are then cut off.
  const std::size_t area = size + alignment;
  void* mapped = ::mmap(nullptr, area, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(alignment - 1);
  // With 4 MiB wanted on a 2 MiB alignment, 6 MiB mapped at 5 MiB lose 1 MiB in front and 1 MiB
  // behind, leaving 6 to 10 MiB.
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (start + area > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), start + area - (aligned + size));
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* data, std::size_t size) noexcept { ::munmap(data, wholePages(size)); }

}  // namespace quillo::memory
