#pragma once
// Big fresh buffers. Touching fresh memory one page fault at a time costs
// about 50 ms per 16 MiB on the virtual machines this runs on, far more than
// copying into it; asking for huge pages and making the pages present in one
// call costs a few.
#include <chrono>
#include <cstddef>
#include <string>

namespace hm {

// Before a buffer of `size` bytes at `data` is filled: huge pages where the
// kernel gives them, then the whole pages in the range made present. Nothing
// for small buffers; memory already present stays as it is.
void prepareForFill(void* data, size_t size);

// memcpy for big blocks: a few pool workers copy beside the calling thread,
// since one thread moves only part of what the memory can take (16 MiB: about
// 2 ms alone, 1 ms with four). The calling thread copies whatever no worker
// has begun, so a busy pool makes it no slower than memcpy.
void copyBig(void* dst, const void* src, size_t size);

// A string of `size` bytes prepared as above, with room for `room` more
// without moving, for a read to fill.
std::string freshBuffer(size_t size, size_t room = 0);

// Spare buffers: after a big block, each side of the bridge makes a buffer of
// its size ready for the next one. Not at once (what comes next with the bytes
// would share the machine with making it), and let go after an idle while.
namespace spare {
inline constexpr size_t kMinBytes = size_t(2) << 20;  // below this a fresh buffer costs little
inline constexpr std::chrono::seconds kDelay{1};
inline constexpr std::chrono::seconds kIdle{20};
}  // namespace spare

}  // namespace hm
