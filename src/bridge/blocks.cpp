/*
 * Parks byte blocks and open files under random one-time tokens, and moves file contents through
 * pipes and mappings. A store entry holds either bytes, counted in held_, or a file, counted in
 * files_, so whatever removes an entry must lower the matching count. Expiry has no timer:
 * parking, taking and room first sweep out what is overdue. pipeFrom and SentFileView work on
 * descriptors alone and share no state with the store.
 */
#include "bridge/blocks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sodium.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

namespace hm::bridge {
namespace {

std::string newToken() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;  // randombytes works without it, but reads the OS source sooner with it
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  // 16 bytes make 32 digits, the length validBlockToken asks for, plus the terminating NUL.
  char hex[2 * sizeof raw + 1];
  return sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
}

}  // namespace

FileBlock::~FileBlock() { ::close(fd); }

int pipeFrom(std::shared_ptr<FileBlock> file, std::chrono::milliseconds stall) {
  static std::atomic<int> feeds{0};
  if (!file) {
    errno = EBADF;
    return -1;
  }
  // The slot is taken first and given back on refusal; a separate test and increment would let two
  // callers pass together at the limit. With 16 feeds running, fetch_add returns 16 and the call
  // is refused.
  if (feeds.fetch_add(1) >= kMaxFeeds) {
    feeds.fetch_sub(1);
    errno = EBUSY;
    return -1;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    feeds.fetch_sub(1);
    return -1;
  }
  // A bigger pipe means fewer turns between feeder and reader; the default
  // serves where the system refuses it.
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  // Only the write end is non-blocking: the feeder then waits in poll, which has a time limit,
  // while the reader's end still blocks.
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  try {
    // The thread owns the file and the write end from here, so the descriptor stays open until the
    // feed ends.
    std::thread([file = std::move(file), out = ends[1], stall] {
      // A reader gone must not signal the process.
      sigset_t pipeSignal;
      // Blocked in this thread alone; splice then fails with EPIPE and the loop ends.
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      loff_t offset = 0;
      while (size_t(offset) < file->size) {
        // splice advances offset itself and leaves the descriptor's own position alone, so a
        // partial move needs no bookkeeping.
        const ssize_t n = splice(file->fd, &offset, out, nullptr, file->size - size_t(offset),
                                 SPLICE_F_NONBLOCK | SPLICE_F_MORE);
        if (n > 0) continue;
        if (n == 0) break;  // the file got shorter meanwhile
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;  // the reader is gone
        pollfd room{out, POLLOUT, 0};
        // The limit applies to each wait, not to the whole feed: a slow reader that keeps making
        // room is served to the end.
        if (poll(&room, 1, int(stall.count())) <= 0 || (room.revents & (POLLERR | POLLHUP))) break;
      }
      ::close(out);
      feeds.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    ::close(ends[0]);
    ::close(ends[1]);
    // The thread never ran, so both ends and the slot are still this call's to release.
    feeds.fetch_sub(1);
    errno = EAGAIN;
    return -1;
  }
  // The caller owns the read end and has to close it.
  return ends[0];
}

const char* SentFileView::view(int fd, size_t size) {
  struct stat st {};
  if (size == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < size) return nullptr;
  // While mapped, the file stays, so no other file can have its number.
  if (data_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ >= size) return data_;
  struct statfs fs {};
  const int seals = fcntl(fd, F_GET_SEALS);
  // The failure is tested before the bits, since -1 has all bits set and would look sealed.
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return nullptr;
  // Pointers from earlier calls end here. If mmap then fails, the view is left empty and not tied
  // to the old file.
  reset();
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  data_ = static_cast<const char*>(p);
  // Kept for munmap and for reuse: a larger request on the same file is mapped anew.
  size_ = size;
  return data_;
}

void SentFileView::reset() {
  if (data_) munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

BlockStore::BlockStore(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

void BlockStore::sweep(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry is gone at the exact moment its time is up, not just after it.
    if (it->second.expires <= now) {
      forget(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> BlockStore::park(const std::string& window, Way way, std::string& bytes) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  sweep(now);
  // held_ stays within the cap, so the subtraction cannot wrap, while adding the two sizes could.
  // With a cap of 100 and 70 held, 30 bytes fit and 31 do not.
  if (bytes.size() > limits_.capBytes - held_) return std::nullopt;
  const std::string token = freshToken();
  // Counted before the move below empties bytes.
  held_ += bytes.size();
  entries_.emplace(token, Entry{window, way, now + limits_.ttl, std::make_shared<std::string>(std::move(bytes)),
                                nullptr});
  return token;
}

std::shared_ptr<std::string> BlockStore::takeEntry(const std::string& window, Way way, const std::string& token) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  sweep(now);
  auto it = entries_.find(token);
  // Each mismatch gives the same null and leaves the entry in place for its rightful taker.
  if (it == entries_.end() || it->second.window != window || it->second.way != way || it->second.file) return nullptr;
  auto out = std::move(it->second.bytes);
  held_ -= out->size();
  entries_.erase(it);
  return out;
}

std::shared_ptr<const std::string> BlockStore::takeShared(const std::string& window, Way way, const std::string& token) {
  return takeEntry(window, way, token);
}

std::optional<std::string> BlockStore::take(const std::string& window, Way way, const std::string& token) {
  auto bytes = takeEntry(window, way, token);
  if (!bytes) return std::nullopt;
  if (bytes.use_count() == 1) return std::move(*bytes);  // a block taken once: nobody else holds it
  return std::string(*bytes);
}

std::string BlockStore::freshToken() {
  std::string token;
  do token = newToken();
  while (entries_.count(token));
  return token;
}

// Adjusts the counts only; the caller erases the entry afterwards.
void BlockStore::forget(const Entry& e) {
  if (e.file) --files_;
  else held_ -= e.bytes->size();
}

std::optional<std::string> BlockStore::parkFile(const std::string& window, std::shared_ptr<FileBlock> file) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  sweep(now);
  // On refusal the file passed in is released on return, which closes it unless someone else holds
  // it.
  if (!file || files_ >= limits_.capFiles) return std::nullopt;
  const std::string token = freshToken();
  ++files_;
  Entry e{window, Way::ToPage, now + limits_.ttl, nullptr, std::move(file)};
  entries_.emplace(token, std::move(e));
  return token;
}

std::shared_ptr<FileBlock> BlockStore::takeFile(const std::string& window, const std::string& token) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  sweep(now);
  auto it = entries_.find(token);
  // A token for bytes gives null here, and its block stays parked.
  if (it == entries_.end() || it->second.window != window || !it->second.file) return nullptr;
  auto out = std::move(it->second.file);
  --files_;
  entries_.erase(it);
  return out;
}

size_t BlockStore::room() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  sweep(now);
  // A snapshot: another call may use the room before the caller parks, so park checks again.
  return limits_.capBytes - held_;
}

void BlockStore::dropWindow(const std::string& window) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.window == window) {
      forget(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Does not sweep, so overdue blocks count until another call removes them.
size_t BlockStore::heldBytes() {
  std::lock_guard lock(mutex_);
  return held_;
}

// Checks the form alone, without asking whether any store knows the token.
bool validBlockToken(const std::string& token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace hm::bridge
