#pragma once
// A fake Emitter that records events, and helpers to wait on events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api.h"
#include "mdns/engine.h"

namespace hm::test {

struct EmittedEvent {
  std::string source;
  std::string name;
  bridge::Json payload;
};

class RecordingEmitter : public bridge::Emitter {
 public:
  void emitFrom(const std::string& source, const std::string& event, const bridge::Json& payload) override {
    {
      std::lock_guard l(m_);
      if (failing_) throw std::runtime_error("window is going away");
      events_.push_back({source, event, payload});
    }
    cv_.notify_all();
  }
  void emitAll(const std::string& event, const bridge::Json& payload) override { emitFrom("*all*", event, payload); }

  std::vector<EmittedEvent> events() {
    std::lock_guard l(m_);
    return events_;
  }
  void setFailing(bool f) {
    std::lock_guard l(m_);
    failing_ = f;
  }

  // Waits until pred(events) holds; false on timeout.
  bool waitFor(const std::function<bool(const std::vector<EmittedEvent>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return pred(events_); });
  }

  size_t count(const std::string& name, const std::string& fullName = {}) {
    std::lock_guard l(m_);
    return countLocked(events_, name, fullName);
  }

  static size_t countLocked(const std::vector<EmittedEvent>& ev, const std::string& name,
                            const std::string& fullName = {}) {
    size_t n = 0;
    for (const auto& e : ev) {
      if (e.name != name) continue;
      if (!fullName.empty()) {
        const auto& p = e.payload;
        std::string got = p.is_string() ? p.get<std::string>() : p.value("name", "");
        if (got != fullName) continue;
      }
      ++n;
    }
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  bool failing_ = false;
};

// An engine stream read on a thread of its own, so that a test can wait for
// the next event with a limit. The thread ends when the engine closes the
// stream.
class StreamReader {
 public:
  explicit StreamReader(std::shared_ptr<mdns::EventStream> stream) : state_(std::make_shared<State>()) {
    std::thread([stream = std::move(stream), st = state_] {
      while (auto e = stream->next()) {
        std::lock_guard l(st->m);
        st->q.push_back(std::move(*e));
        st->cv.notify_all();
      }
      std::lock_guard l(st->m);
      st->ended = true;
      st->cv.notify_all();
    }).detach();
  }

  // The next event; nullopt on timeout or once the stream has ended and been read.
  std::optional<mdns::Event> nextFor(std::chrono::milliseconds timeout) {
    std::unique_lock l(state_->m);
    state_->cv.wait_for(l, timeout, [&] { return !state_->q.empty() || state_->ended; });
    if (state_->q.empty()) return std::nullopt;
    mdns::Event e = std::move(state_->q.front());
    state_->q.pop_front();
    return e;
  }

  // The engine closed the stream and every event was read.
  bool ended() const {
    std::lock_guard l(state_->m);
    return state_->ended && state_->q.empty();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<mdns::Event> q;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

// Reads events until pred holds for the one just read.
inline std::optional<mdns::Event> waitEvent(StreamReader& s, const std::function<bool(const mdns::Event&)>& pred,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                            std::vector<mdns::Event>* seen = nullptr) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto e = s.nextFor(left);
    if (!e) return std::nullopt;
    if (seen) seen->push_back(*e);
    if (pred(*e)) return e;
  }
}

inline std::function<bool(const mdns::Event&)> resolvedNamed(const std::string& fullName) {
  return [fullName](const mdns::Event& e) {
    auto* r = std::get_if<mdns::ServiceResolved>(&e);
    return r && r->service.fullName == fullName;
  };
}

inline std::function<bool(const mdns::Event&)> removedNamed(const std::string& fullName) {
  return [fullName](const mdns::Event& e) {
    auto* r = std::get_if<mdns::ServiceRemoved>(&e);
    return r && r->fullName == fullName;
  };
}

}  // namespace hm::test
