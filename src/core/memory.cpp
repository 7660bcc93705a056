/*
 * Gets big buffers ready to be filled and copies big blocks on several threads. freshBuffer
 * reserves memory, lets prepareForFill make its pages present and only then sets the length.
 * copyBig cuts a block into chunks which the caller and pool tasks claim from one shared counter,
 * and returns when a second counter shows them all copied.
 */
#include "core/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/task_pool.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the fill faults the pages in
#endif

namespace hm {

void prepareForFill(void* data, size_t size) {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (size < kHuge) return;
  const uintptr_t begin = uintptr_t(data);
  // Rounded inwards, so only huge pages wholly inside the buffer are asked for: 4 MiB starting at
  // 3 MiB gives 4 to 6 MiB.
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

namespace {
constexpr size_t kCopyChunk = size_t(1) << 20;
constexpr unsigned kCopyHelpers = 3;
}  // namespace

void copyBig(void* dst, const void* src, size_t size) {
  if (size < 4 * kCopyChunk) {
    std::memcpy(dst, src, size);
    return;
  }
  struct Job {
    char* dst;
    const char* src;
    size_t size;
    size_t chunks;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    void work() {
      size_t copied = 0;
      for (size_t i; (i = next.fetch_add(1)) < chunks; ++copied) {
        const size_t at = i * kCopyChunk;
        std::memcpy(dst + at, src + at, std::min(kCopyChunk, size - at));
      }
      // Only the thread that completes the count notifies. Taking the mutex first keeps the
      // wake-up from falling between the waiter's check and its sleep.
      if (copied && done.fetch_add(copied) + copied == chunks) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  };
  // Shared, since a helper may start after copyBig has returned and still reads the counters.
  auto job = std::make_shared<Job>();
  job->dst = static_cast<char*>(dst);
  job->src = static_cast<const char*>(src);
  job->size = size;
  job->chunks = (size + kCopyChunk - 1) / kCopyChunk;
  // A worker that starts late finds every chunk taken and touches nothing.
  for (unsigned h = 0; h < kCopyHelpers; ++h) spawn([job] { job->work(); });
  job->work();
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
}

std::string freshBuffer(size_t size, size_t room) {
  std::string bytes;
  // Reserved first: resize then stays in the prepared memory instead of moving.
  bytes.reserve(size + room);
  prepareForFill(bytes.data(), size);
  bytes.resize(size);
  return bytes;
}

}  // namespace hm
