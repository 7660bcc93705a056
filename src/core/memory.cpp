#include "core/memory.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the fill faults the pages in
#endif

namespace hm {

void prepareForFill(void* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (size < kHuge) return;
  const uintptr_t begin = uintptr_t(data);
  const uintptr_t hugeStart = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hugeEnd = (begin + size) & ~(kHuge - 1);
  if (hugeEnd > hugeStart) madvise(reinterpret_cast<void*>(hugeStart), hugeEnd - hugeStart, MADV_HUGEPAGE);
  const uintptr_t start = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (begin + size) & ~(kPage - 1);
  // In steps: each call holds the process's memory map lock, which every
  // other thread's mapping and unmapping waits for.
  for (uintptr_t at = start; at < end; at += kHuge)
    madvise(reinterpret_cast<void*>(at), (end - at < kHuge ? end - at : kHuge), MADV_POPULATE_WRITE);
}

std::string freshBuffer(size_t size, size_t room) {
  std::string bytes;
  bytes.reserve(size + room);
  prepareForFill(bytes.data(), size);
  bytes.resize(size);
  return bytes;
}

}  // namespace hm
