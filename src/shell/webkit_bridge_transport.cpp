// Page <-> host messages for WebKitGTK.
//
// A message handler in the default world would be visible to every frame,
// device pages included, and the message carries no sender frame. So the
// handler lives in an isolated script world, and only a small relay script,
// injected into the top frame of pages on the application's host, can see it.
// The page talks to the relay through DOM CustomEvents carrying strings; frames
// have a document of their own and never reach it. The window's current
// address is checked natively as well (allow-list patterns cannot name a port).
//
// Big byte blocks skip the message text: the host parks them under one-time
// tokens (bridge/blocks.h). The web-process extension (src/webext) fetches a
// block for the page, or hands over what the page sends, as a file descriptor
// in a user message of the window's page; only a window whose current page is
// the application's gets or parks anything, and the extension serves the top
// frame's isolated world alone.
#include "shell/webkit_bridge_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "core/memory.h"
#include "core/origin.h"
#include "core/task_pool.h"
#include "logging/log.h"

namespace hm::shell {
namespace {

constexpr const char* kRelay = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.hm;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var doc = document;
  var dispatch = doc.dispatchEvent.bind(doc);
  function send(type, detail) { dispatch(new CustomEvent(type, { detail: detail })); }
  doc.addEventListener('hm-bridge-call', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var nl = d.indexOf('\n');
    if (nl < 0) return;
    var id = d.slice(0, nl);
    post(d.slice(nl + 1)).then(function (reply) {
      send('hm-bridge-reply', id + '\n' + String(reply));
    }, function (err) {
      var text = err && err.message !== undefined ? err.message : String(err);
      send('hm-bridge-reply', id + '\n' + JSON.stringify({ ok: false, error: text }));
    });
  });
  // Big byte blocks: the web-process extension's functions in this world
  // (absent when it did not load). Only strings pass here; the bytes are
  // created in and read from the page's world by native code.
  function blocks() { return globalThis.__hmBlocks; }
  function idAnd(d, fn) {
    if (typeof d !== 'string' || !blocks()) return;
    var nl = d.indexOf('\n');
    if (nl > 0) fn(d.slice(0, nl), d.slice(nl + 1));
  }
  doc.addEventListener('hm-bridge-block-get', function (e) {
    idAnd(e.detail, function (id, token) { blocks().get(id, token); });
  });
  doc.addEventListener('hm-bridge-block-put', function (e) {
    idAnd(e.detail, function (id, how) { blocks().put(id); });
  });
  // The ready detail names the route for big byte blocks ('' = inline only).
  function route() { return blocks() ? 'hm-blocks' : ''; }
  doc.addEventListener('hm-bridge-ping', function () { send('hm-bridge-ready', route()); });
  globalThis.__hmDeliver = function (m) { send('hm-bridge-event', m); return true; };
  send('hm-bridge-ready', route());
})();)JS";

// Runs in whatever document the frame holds when it arrives, which may already
// be the next page: the origin is checked there, not only when sending.
// `m` holds one or more messages, each as "<length>:<text>" (length in UTF-16
// units), so a burst of events costs one call into the page.
constexpr const char* kDeliverBody =
    "if (location.origin !== o || typeof __hmDeliver !== 'function') return false;"
    "for (let i = 0; i < m.length;) {"
    "  const c = m.indexOf(':', i); const n = Number(m.slice(i, c));"
    "  __hmDeliver(m.substr(c + 1, n)); i = c + 1 + n;"
    "}"
    "return true;";

// Length of a UTF-8 text in UTF-16 units, as the page counts.
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

class WebKitTransport;

struct ViewCtx {
  std::string label;
  WebKitWebView* view = nullptr;  // null once finalised
  WebKitUserContentManager* ucm = nullptr;
  std::weak_ptr<WebKitTransport> transport;
  std::vector<WebKitScriptMessageReply*> unanswered;  // held, never answered
  // After a big block from the page, a buffer of its size made ready for the
  // next one (see makeSpareLater); main thread only.
  std::string spare;
  uint64_t spareUses = 0;
  ~ViewCtx() {
    for (auto* r : unanswered) webkit_script_message_reply_unref(r);
  }
};

// A reply waiting for its answer; released on the main thread.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class WebKitTransport final : public bridge::Transport, public std::enable_shared_from_this<WebKitTransport> {
 public:
  explicit WebKitTransport(Shell& shell) : shell_(shell) {}

  void setIncoming(Incoming in) override {
    std::lock_guard lock(mutex_);
    in_ = std::move(in);
  }
  void setPageChanged(PageChanged fn) override {
    std::lock_guard lock(mutex_);
    pageChanged_ = std::move(fn);
  }
  void setOrigin(const std::string& origin, OriginCheck check) override {
    {
      std::lock_guard lock(mutex_);
      origin_ = origin;
      check_ = std::move(check);
    }
    shell_.runOnMain([self = shared_from_this()] {
      std::vector<std::shared_ptr<ViewCtx>> views;
      {
        std::lock_guard lock(self->mutex_);
        for (auto& [_, v] : self->views_) views.push_back(v);
      }
      for (auto& v : views) self->installRelay(*v);
    });
  }

  std::vector<std::string> windowLabels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, v] : views_)
      if (v->view) out.push_back(label);
    return out;
  }

  // Events queue per window; the first one of a burst schedules one call into
  // the page that carries all queued by then, in order.
  void deliver(const std::string& label, std::string json) override {
    {
      std::lock_guard lock(mutex_);
      std::string& box = outbox_[label];
      const bool first = box.empty();
      box += std::to_string(utf16Length(json));
      box += ':';
      box += json;
      if (!first) return;
    }
    shell_.runOnMain([self = shared_from_this(), label] {
      std::shared_ptr<ViewCtx> v;
      OriginCheck check;
      std::string origin;
      std::string batch;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->views_.find(label); it != self->views_.end()) v = it->second;
        check = self->check_;
        origin = self->origin_;
        if (auto it = self->outbox_.find(label); it != self->outbox_.end()) {
          batch = std::move(it->second);
          self->outbox_.erase(it);
        }
      }
      if (!origin.empty() && origin.back() == '/') origin.pop_back();
      if (batch.empty() || !v || !v->view) return;
      const char* uri = webkit_web_view_get_uri(v->view);
      if (!check || !check(uri ? uri : "")) return;  // nothing goes to a foreign page
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "m", g_variant_new_string(batch.c_str()));
      g_variant_builder_add(&b, "{sv}", "o", g_variant_new_string(origin.c_str()));
      webkit_web_view_call_async_javascript_function(v->view, kDeliverBody, -1, g_variant_builder_end(&b),
                                                     kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    });
  }

  std::optional<std::string> parkBlock(const std::string& label, std::string& bytes) override {
    return blocks_.park(label, bridge::BlockStore::Way::ToPage, bytes);
  }
  std::optional<std::string> parkFileBlock(const std::string& label, std::shared_ptr<bridge::FileBlock> file) override {
    return blocks_.parkFile(label, std::move(file));
  }
  std::optional<std::string> takeBlock(const std::string& label, const std::string& token) override {
    return blocks_.take(label, bridge::BlockStore::Way::ToHost, token);
  }
  std::shared_ptr<const std::string> takeSharedBlock(const std::string& label, const std::string& token) override {
    return blocks_.takeShared(label, bridge::BlockStore::Way::ToHost, token);
  }

  // Main thread, from the shell's view setup, before the first load.
  void attach(const std::string& label, WebKitWebView* view) {
    auto ctx = std::make_shared<ViewCtx>();
    ctx->label = label;
    ctx->view = view;
    ctx->ucm = webkit_web_view_get_user_content_manager(view);
    ctx->transport = weak_from_this();
    {
      std::lock_guard lock(mutex_);
      views_[label] = ctx;
    }
    auto* data = new std::shared_ptr<ViewCtx>(ctx);
    g_signal_connect_data(ctx->ucm, "script-message-with-reply-received::hm", G_CALLBACK(&WebKitTransport::onMessage),
                          data, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ViewCtx>*>(p); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(ctx->ucm, kBridgeHandler, kBridgeWorld);
    auto* data2 = new std::shared_ptr<ViewCtx>(ctx);
    g_signal_connect_data(view, "load-changed", G_CALLBACK(&WebKitTransport::onLoadChanged), data2,
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ViewCtx>*>(p); },
                          GConnectFlags(0));
    auto* data3 = new std::shared_ptr<ViewCtx>(ctx);
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(&WebKitTransport::onUserMessage), data3,
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ViewCtx>*>(p); },
                          GConnectFlags(0));
    g_object_weak_ref(G_OBJECT(view), &WebKitTransport::onViewGone, new std::shared_ptr<ViewCtx>(ctx));
    installRelay(*ctx);
  }

 private:
  // Main thread.
  void installRelay(ViewCtx& v) {
    if (!v.ucm) return;
    std::string allow;
    {
      std::lock_guard lock(mutex_);
      allow = allowPattern(origin_);
    }
    webkit_user_content_manager_remove_all_scripts(v.ucm);
    if (allow.empty()) return;  // no origin yet: no page may use the bridge
    const char* allowList[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allowList, nullptr);
    webkit_user_content_manager_add_script(v.ucm, script);
    webkit_user_script_unref(script);
  }

  // "http://localhost:1234/" -> "http://localhost/*": patterns with a port never match.
  static std::string allowPattern(const std::string& origin) {
    const auto o = originOf(origin);
    return o ? o->allowPattern() : std::string();
  }

  // --- Big byte blocks through the web-process extension (main thread) ---

  static void replyWith(WebKitUserMessage* msg, GVariantBuilder* b, GUnixFDList* fds = nullptr) {
    const char* name = webkit_user_message_get_name(msg);
    WebKitUserMessage* reply = fds ? webkit_user_message_new_with_fd_list(name, g_variant_builder_end(b), fds)
                                   : webkit_user_message_new(name, g_variant_builder_end(b));
    webkit_user_message_send_reply(msg, reply);
  }
  static void replyError(WebKitUserMessage* msg, const std::string& error) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "error", g_variant_new_string(error.c_str()));
    replyWith(msg, &b);
  }

  static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* msg, gpointer data) {
    const std::string name = webkit_user_message_get_name(msg) ? webkit_user_message_get_name(msg) : "";
    if (name != kBlockGet && name != kBlockPut) return FALSE;
    auto ctx = *static_cast<std::shared_ptr<ViewCtx>*>(data);
    auto self = ctx->transport.lock();
    if (!self || ctx->view != view) {
      replyError(msg, "the host is shutting down");
      return TRUE;
    }
    std::string origin;
    OriginCheck check;
    {
      std::lock_guard lock(self->mutex_);
      origin = self->origin_;
      check = self->check_;
    }
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    // The request comes from the window's web process; its current page must
    // be the application's own, as for every message.
    const char* page = webkit_web_view_get_uri(view);
    if (origin.empty() || !check || !check(page ? page : "")) {
      hm::log::warn("bridge", "byte block request in window `{}` ({}) refused: not the application's page",
                    ctx->label, page ? page : "(none)");
      replyError(msg, kBlockRefused);
      return TRUE;
    }
    if (name == kBlockGet) self->sendBlock(*ctx, msg, origin);
    else self->receiveBlock(ctx, msg);
    return TRUE;
  }

  // host -> page: a parked file fed through a pipe, or the parked bytes copied
  // into one; the extension reads it straight into the page's Uint8Array.
  void sendBlock(ViewCtx& v, WebKitUserMessage* msg, const std::string& origin) {
    GVariant* params = webkit_user_message_get_parameters(msg);
    const char* token = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(params, nullptr) : "";
    if (auto file = blocks_.takeFile(v.label, token)) {
      const size_t size = file->size;
      const int fd = bridge::pipeFrom(std::move(file));
      if (fd < 0) {
        replyError(msg, std::string("the host cannot hand over the bytes: ") + std::strerror(errno));
        return;
      }
      replyFd(msg, origin, fd, size);
      return;
    }
    auto bytes = blocks_.take(v.label, bridge::BlockStore::Way::ToPage, token);
    if (!bytes) {
      replyError(msg, bridge::kUnknownBlock);
      return;
    }
    const int fd = memfd_create("hm-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < bytes->size();) {
      const ssize_t n = write(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += size_t(n);
    }
    // Sealed: the web process can neither change nor shrink what it reads.
    ok = ok && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (!ok) {
      hm::log::warn("bridge", "cannot hand a byte block to window `{}`: {}", v.label, std::strerror(errno));
      if (fd >= 0) close(fd);
      replyError(msg, std::string("the host cannot hand over the bytes: ") + std::strerror(errno));
      return;
    }
    replyFd(msg, origin, fd, bytes->size());
  }

  // Answers {origin, size} with fd, which it takes.
  static void replyFd(WebKitUserMessage* msg, const std::string& origin, int fd, size_t size) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "origin", g_variant_new_string(origin.c_str()));
    g_variant_builder_add(&b, "{sv}", "size", g_variant_new_uint64(size));
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes fd
    replyWith(msg, &b, fds);
    g_object_unref(fds);
  }

  // page -> host: the extension hands over a memfd; the bytes are copied out
  // of it at once and parked under a token for the page's next call.
  void receiveBlock(const std::shared_ptr<ViewCtx>& ctx, WebKitUserMessage* msg) {
    ViewCtx& v = *ctx;
    GVariant* params = webkit_user_message_get_parameters(msg);
    guint64 size = 0;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_VARDICT)) {
      g_variant_lookup(params, "size", "t", &size);
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(msg);
    if (!fds || g_unix_fd_list_get_length(fds) != 1) {
      replyError(msg, "malformed byte block: no bytes attached");
      return;
    }
    const size_t room = blocks_.room();
    if (size > room) {
      replyError(msg, fullText());
      return;
    }
    // Read with pread, never mapped: whatever the other side does to the file
    // (shrink it, make it a pipe) gives a short read here, not a crash.
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    struct stat st {};
    std::string bytes;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= size;
    if (ok) {
      bytes = v.spare.size() == size ? std::move(v.spare) : freshBuffer(size);
      std::string().swap(v.spare);
      for (size_t done = 0; ok && done < size;) {
        const ssize_t n = pread(fd, bytes.data() + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
      }
    }
    if (fd >= 0) close(fd);
    if (!ok) {
      hm::log::warn("bridge", "cannot read a byte block window `{}` sent", v.label);
      replyError(msg, "the host could not read the byte block");
      return;
    }
    auto token = blocks_.park(v.label, bridge::BlockStore::Way::ToHost, bytes);
    if (!token) {
      replyError(msg, fullText());
      return;
    }
    makeSpareLater(ctx, size);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "token", g_variant_new_string(token->c_str()));
    replyWith(msg, &b);
  }

  // Fresh memory is costly to touch: a second after a big block from a page,
  // a buffer of the same size is made ready off the main thread for its next
  // one, and let go once the page has sent none for a while.
  static void makeSpareLater(const std::shared_ptr<ViewCtx>& ctx, size_t size) {
    if (size < spare::kMinBytes) return;
    struct Ready {
      std::weak_ptr<ViewCtx> view;
      std::string bytes;
      uint64_t uses = 0;
    };
    spawnWaiting([view = std::weak_ptr<ViewCtx>(ctx), size] {
      // Not at once: the call that takes the block runs now.
      std::this_thread::sleep_for(spare::kDelay);
      if (view.expired()) return;
      auto* ready = new Ready{view, freshBuffer(size)};
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_LOW,
          [](gpointer d) -> gboolean {
            auto* r = static_cast<Ready*>(d);
            auto v = r->view.lock();
            if (!v || !v->view || !v->spare.empty()) return G_SOURCE_REMOVE;
            v->spare = std::move(r->bytes);
            auto* idle = new Ready{v, {}, ++v->spareUses};
            g_timeout_add_seconds_full(
                G_PRIORITY_LOW, guint(spare::kIdle.count()),
                [](gpointer d) -> gboolean {
                  auto* i = static_cast<Ready*>(d);
                  if (auto v = i->view.lock(); v && v->spareUses == i->uses) std::string().swap(v->spare);
                  return G_SOURCE_REMOVE;
                },
                idle, [](gpointer d) { delete static_cast<Ready*>(d); });
            return G_SOURCE_REMOVE;
          },
          ready, [](gpointer d) { delete static_cast<Ready*>(d); });
    });
  }

  std::string fullText() const {
    return "the host holds too many byte blocks (" + std::to_string(blocks_.limits().capBytes >> 20) +
           " MiB) to take this one; try again when running transfers have finished";
  }



  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto ctx = *static_cast<std::shared_ptr<ViewCtx>*>(data);
    auto self = ctx->transport.lock();
    if (!self || !ctx->view || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message: expected a string");
      return TRUE;
    }
    Incoming in;
    {
      std::lock_guard lock(self->mutex_);
      in = self->in_;
    }
    if (!in) {
      webkit_script_message_reply_return_error_message(reply, "the host is not ready");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    const char* uri = webkit_web_view_get_uri(ctx->view);

    auto* pending = new Pending{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto shared = std::shared_ptr<Pending>(pending, [](Pending* p) {
      // last owner may be any thread; the objects are released on the main thread
      if (p->reply) {
        auto* r = p->reply;
        auto* c = p->context;
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
              auto* pr = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(d);
              webkit_script_message_reply_unref(pr->first);
              g_object_unref(pr->second);
              return G_SOURCE_REMOVE;
            },
            new std::pair<WebKitScriptMessageReply*, JSCContext*>(r, c),
            [](gpointer d) { delete static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(d); });
      }
      delete p;
    });
    bridge::Reply r;
    Shell* shell = &self->shell_;
    r.send = [shared, shell](std::string replyJson) {
      shell->runOnMain([shared, replyJson = std::move(replyJson)] {
        JSCValue* v = jsc_value_new_string(shared->context, replyJson.c_str());
        webkit_script_message_reply_return_value(shared->reply, v);
        g_object_unref(v);
      });
    };
    std::weak_ptr<ViewCtx> weakCtx = ctx;
    r.abandon = [shared, shell, weakCtx] {
      // Never answered: the page's call stays pending for the page's life.
      shell->runOnMain([shared, weakCtx] {
        if (auto c = weakCtx.lock()) c->unanswered.push_back(webkit_script_message_reply_ref(shared->reply));
      });
    };
    in(bridge::Sender{ctx->label, uri ? uri : "", true}, std::move(message), std::move(r));
    return TRUE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto ctx = *static_cast<std::shared_ptr<ViewCtx>*>(data);
    auto self = ctx->transport.lock();
    if (!self) return;
    PageChanged fn;
    {
      std::lock_guard lock(self->mutex_);
      fn = self->pageChanged_;
    }
    if (fn) fn(ctx->label);
    self->blocks_.dropWindow(ctx->label);
  }

  static void onViewGone(gpointer data, GObject*) {
    auto* holder = static_cast<std::shared_ptr<ViewCtx>*>(data);
    auto ctx = *holder;
    delete holder;
    ctx->view = nullptr;
    if (auto self = ctx->transport.lock()) {
      self->blocks_.dropWindow(ctx->label);
      std::lock_guard lock(self->mutex_);
      if (auto it = self->views_.find(ctx->label); it != self->views_.end() && it->second == ctx)
        self->views_.erase(it);
    }
  }

  Shell& shell_;
  std::mutex mutex_;
  Incoming in_;
  PageChanged pageChanged_;
  std::string origin_;
  OriginCheck check_;
  std::map<std::string, std::shared_ptr<ViewCtx>> views_;
  std::map<std::string, std::string> outbox_;  // label -> queued events, framed
  bridge::BlockStore blocks_;
};

}  // namespace

std::string& extensionDir() {
  static std::string dir;
  return dir;
}

void setWebExtensionDir(const std::string& dir) { extensionDir() = dir; }

void prepareWebExtension(void* webContext) {
  auto* context = WEBKIT_WEB_CONTEXT(webContext);
  std::string dir = extensionDir();
  if (dir.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dir = (exe.parent_path() / "webext").string();
  }
  const std::string lib = dir + "/libhm-blocks.so";
  if (dir.empty() || access(lib.c_str(), R_OK) != 0) {
    hm::log::warn("bridge", "no web extension at {}: byte blocks of any size travel inside the messages", lib);
    return;
  }
  // Without the sandbox path WebKit silently loads nothing.
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  webkit_web_context_add_path_to_sandbox(context, dir.c_str(), TRUE);
}

std::shared_ptr<bridge::Transport> createWebKitBridgeTransport(Shell& shell) {
  auto t = std::make_shared<WebKitTransport>(shell);
  std::weak_ptr<WebKitTransport> weak = t;
  shell.addViewSetup([weak](const std::string& label, void* nativeView) {
    if (auto self = weak.lock()) self->attach(label, WEBKIT_WEB_VIEW(nativeView));
  });
  return t;
}

}  // namespace hm::shell
