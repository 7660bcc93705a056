#pragma once
// Byte blocks parked beside the messages. A big block does not travel inside
// the message text (as Base64) but separately, under a one-time token: the
// host parks what a page is to fetch, a page parks what it is about to send.
// Tokens are 128-bit random, single use, expire, belong to one window and one
// direction, and the bytes held are capped in total.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hm::bridge {

struct BlockLimits {
  size_t capBytes = size_t(512) << 20;  // ten 16 MiB uploads side by side stay far below
  std::chrono::milliseconds ttl{60'000};
  size_t capFiles = 64;  // open files parked for pages (each holds a descriptor)
};

// An open file to be handed to a page: the reader takes `size` bytes from
// offset 0. Closed with the last holder.
struct FileBlock {
  FileBlock(int fd, size_t size) : fd(fd), size(size) {}
  ~FileBlock();
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;
  const int fd;
  const size_t size;
};

// What a page is handed instead of the file: the read end of a pipe that a
// thread of its own feeds the file's first `size` bytes into (the kernel moves
// them without a copy; the reader's read is the only one). A descriptor of the
// file itself could be reopened for writing through /proc by its process. The
// feed ends when everything is in, when the reader closes its end, or when
// nothing was taken for `stall`; the reader then sees the end of the pipe. -1
// (errno set) when no pipe can be made or kMaxFeeds feeds are running.
inline constexpr int kMaxFeeds = 16;
int pipeFrom(std::shared_ptr<FileBlock> file, std::chrono::milliseconds stall = std::chrono::seconds(30));

// The file a page sends its blocks in (a memfd it reuses), mapped read-only,
// so each block costs one copy out of it rather than a pread, which runs at
// half the speed. A mapping whose file is cut short under it kills the reader
// with SIGBUS, so only a memfd of ordinary shared memory (not hugetlbfs, whose
// holes fault the same way) that is sealed against shrinking is mapped; seals
// hold for good. The mapping is kept for the next block from the same file.
// One thread at a time.
class SentFileView {
 public:
  SentFileView() = default;
  SentFileView(const SentFileView&) = delete;
  SentFileView& operator=(const SentFileView&) = delete;
  ~SentFileView() { reset(); }
  // The first `size` bytes of fd's file, or null where it may not be mapped
  // (read it with pread then: a short read is all its sender can cause).
  const char* view(int fd, size_t size);
  void reset();

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

class BlockStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = BlockLimits;
  enum class Way { ToPage, ToHost };

  explicit BlockStore(Limits limits = {}, std::function<Clock::time_point()> now = &Clock::now);

  // Moves bytes in and returns their token; nullopt (bytes left as they were)
  // when they would exceed the cap.
  std::optional<std::string> park(const std::string& window, Way way, std::string& bytes);
  // The bytes parked under token for this window and direction, removed; an
  // unknown, used or expired token, or one of another window or direction,
  // gives nullopt and leaves any other window's block where it was.
  std::optional<std::string> take(const std::string& window, Way way, const std::string& token);
  // The same without a copy: the bytes as they were parked (never changed);
  // null when take would give nullopt.
  std::shared_ptr<const std::string> takeShared(const std::string& window, Way way, const std::string& token);
  // A file for one window's page to read once (host to page only): no bytes
  // are held, only the descriptor; nullopt past the cap on open files.
  std::optional<std::string> parkFile(const std::string& window, std::shared_ptr<FileBlock> file);
  // The file parked under token for this window, removed; null as for take.
  std::shared_ptr<FileBlock> takeFile(const std::string& window, const std::string& token);
  // Room left before the cap, for refusing a body before reading it.
  size_t room();
  // The window's page changed or closed: its blocks are of no use any more.
  void dropWindow(const std::string& window);
  size_t heldBytes();

  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string window;
    Way way;
    Clock::time_point expires;
    std::shared_ptr<std::string> bytes;  // never changed once parked; null for a file
    std::shared_ptr<FileBlock> file;
  };
  std::string freshToken();  // with mutex_ held
  void sweep(Clock::time_point now);  // with mutex_ held
  void forget(const Entry& e);         // with mutex_ held: its share of the caps
  std::shared_ptr<std::string> takeEntry(const std::string& window, Way way, const std::string& token);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  size_t held_ = 0;
  size_t files_ = 0;
};

// The refusal for a token that gives no block (the token stays out of it: it
// may reach logs).
inline constexpr const char* kUnknownBlock =
    "the byte block is unknown, already used or expired (each may be fetched once, within 60 s)";
// True for a plausible token: 32 lowercase hex digits.
bool validBlockToken(const std::string& token);

}  // namespace hm::bridge
