#pragma once
// A transport without a toolkit: tests send messages as a page would and
// collect what the bridge pushes into each window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "bridge/bridge.h"
#include "bridge/wire.h"

namespace hm::bridge::test {

struct CallResult {
  bool answered = false;  // false: abandoned (no answer ever)
  bool ok = false;
  Json value;
  std::string error;
  std::string text;  // the reply as it crossed the transport
};

class FakeTransport : public Transport {
 public:
  std::vector<std::string> labels{"main"};
  // With outOfBand, big blocks travel beside the texts through the bridge's
  // store, as in the WebKit transport; the "page" fetches a parked block when
  // it reads a reply.
  bool outOfBand = false;
  std::atomic<int> filesRead{0};  // big answers the "page" read from a file the host handed over
  std::atomic<bool> filePiped{false};  // the last such file reached the "page" through a pipe

  void setBlocks(std::shared_ptr<BlockStore> store) override { blocks_ = std::move(store); }
  bool carriesBlocks() const override { return outOfBand; }

  void setIncoming(Incoming in) override { in_ = std::move(in); }
  void setPageChanged(PageChanged fn) override { pageChanged_ = std::move(fn); }
  void setOrigin(const std::string& origin, OriginCheck check) override {
    origin_ = origin;
    check_ = std::move(check);
  }
  void deliver(const std::string& label, std::string json) override {
    std::lock_guard lock(mutex_);
    delivered_[label].push_back(parseWireText(json));
    cv_.notify_all();
  }
  std::vector<std::string> windowLabels() override { return labels; }

  std::future<CallResult> sendRaw(const std::string& label, const std::string& url, std::string message,
                                  bool topFrame = true) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto fut = promise->get_future();
    Reply reply;
    reply.send = [this, promise, label](std::string text) {
      Json j = parseWireText(text, [&](const std::string& token) -> SharedBytes {
        if (auto f = blocks_->takeFile(label, token)) {  // read as the extension does
          std::string bytes(f->size, '\0');
          const int fd = pipeFrom(std::move(f));
          struct stat st {};
          filePiped = fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
          size_t done = 0;
          while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += size_t(n);
          }
          if (fd >= 0) close(fd);
          if (done != bytes.size()) throw CallError("the page cannot read its file");
          ++filesRead;
          return std::make_shared<const std::string>(std::move(bytes));
        }
        auto b = blocks_->takeShared(label, BlockStore::Way::ToPage, token);
        if (!b) throw CallError("the page cannot fetch its block");
        return b;
      });
      CallResult r;
      r.text = std::move(text);
      r.answered = true;
      r.ok = j.at("ok").get<bool>();
      if (r.ok) r.value = j.at("value");
      else r.error = j.at("error").get<std::string>();
      promise->set_value(std::move(r));
    };
    reply.abandon = [promise] { promise->set_value(CallResult{}); };
    in_(Sender{label, url, topFrame}, std::move(message), std::move(reply));
    return fut;
  }

  std::future<CallResult> send(const std::string& cmd, Json args, const std::string& label = "main",
                               std::string url = "") {
    if (url.empty()) url = origin_;
    return sendRaw(label, url, toWireText(Json{{"cmd", cmd}, {"args", std::move(args)}}));
  }

  // Waits for an answer (generous limit so a hang fails instead of blocking CI).
  CallResult call(const std::string& cmd, Json args = Json::object(), const std::string& label = "main",
                  std::string url = "") {
    auto f = send(cmd, std::move(args), label, std::move(url));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return CallResult{false, false, {}, "timeout", {}};
    return f.get();
  }

  void navigated(const std::string& label) { pageChanged_(label); }

  std::vector<Json> delivered(const std::string& label) {
    std::lock_guard lock(mutex_);
    return delivered_[label];
  }
  bool waitDelivered(const std::string& label, size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_[label].size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    delivered_.clear();
  }

 private:
  Incoming in_;
  PageChanged pageChanged_;
  std::shared_ptr<BlockStore> blocks_;
  std::string origin_;
  OriginCheck check_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Json>> delivered_;
};

}  // namespace hm::bridge::test
