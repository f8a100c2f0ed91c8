#include "common/buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace quorbel {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Smaller buffers come from the heap, where the advice would outlive them.
constexpr size_t kLargeBuffer = 16 << 20;

// Only the whole huge pages inside [p, p + n) can be advised. The advice is a
// hint: where the kernel cannot follow it, pages are as they were.
void adviseHugePages(char* p, size_t n) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (start + n) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void reserveLarge(std::string& s, size_t capacity) {
  if (capacity <= s.capacity()) return;
  if (capacity < kLargeBuffer) {
    s.reserve(capacity);
    return;
  }
  // Growth by at least half of what is held keeps a writer that appends
  // many small pieces linear: each byte is copied a bounded number of times.
  capacity = std::max(capacity, s.capacity() + s.capacity() / 2);
  std::string fresh;
  fresh.reserve(capacity);
  adviseHugePages(fresh.data(), fresh.capacity());
  fresh.append(s);
  s.swap(fresh);
}

}  // namespace quorbel
