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
// tokens (bridge/blocks.h) and the page fetches them over the private scheme
// hm-bytes; the page parks what it sends the same way. Requests on the scheme
// carry the page's Origin header, which a frame cannot forge: only the
// application origin, in a window whose current page is the application's,
// may fetch or park.
#include "shell/webkit_bridge_transport.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "bridge/blocks.h"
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
  var BLOCKS = 'hm-bytes://block/';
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
  // The ready detail names where big byte blocks go (the hm-bytes scheme).
  doc.addEventListener('hm-bridge-ping', function () { send('hm-bridge-ready', BLOCKS); });
  globalThis.__hmDeliver = function (m) { send('hm-bridge-event', m); return true; };
  send('hm-bridge-ready', BLOCKS);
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
  std::optional<std::string> takeBlock(const std::string& label, const std::string& token) override {
    return blocks_.take(label, bridge::BlockStore::Way::ToHost, token);
  }

  // Main thread, from the shell's view setup, before the first load.
  void attach(const std::string& label, WebKitWebView* view) {
    registerScheme(webkit_web_view_get_context(view));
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
    const size_t sep = origin.find("://");
    if (sep == std::string::npos) return {};
    const size_t end = origin.find('/', sep + 3);
    std::string host = origin.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    if (host.empty()) return {};
    if (host[0] != '[') host = host.substr(0, host.rfind(':'));
    else if (auto close = host.find(']'); close != std::string::npos) host = host.substr(0, close + 1);
    return origin.substr(0, sep) + "://" + host + "/*";
  }

  // --- Byte blocks over the hm-bytes scheme (main thread) ---

  void registerScheme(WebKitWebContext* context) {
    if (!context || !schemeContexts_.insert(context).second) return;
    webkit_web_context_register_uri_scheme(
        context, kBlockScheme, &WebKitTransport::onBlockRequest, new std::weak_ptr<WebKitTransport>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<WebKitTransport>*>(p); });
    // The page (http://localhost:<port>) fetches across origins; the answers
    // name that origin alone in Access-Control-Allow-Origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                kBlockScheme);
  }

  // allowOrigin: the origin the answer may be read by; empty: nobody.
  static void answer(WebKitURISchemeRequest* req, guint status, const char* contentType, GBytes* body,
                     const std::string& allowOrigin) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(res, status, nullptr);
    webkit_uri_scheme_response_set_content_type(res, contentType);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    if (!allowOrigin.empty()) soup_message_headers_append(h, "Access-Control-Allow-Origin", allowOrigin.c_str());
    webkit_uri_scheme_response_set_http_headers(res, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(stream);
    g_bytes_unref(body);
  }
  static void answerText(WebKitURISchemeRequest* req, guint status, const std::string& text,
                         const std::string& allowOrigin) {
    answer(req, status, "text/plain; charset=utf-8", g_bytes_new(text.data(), text.size()), allowOrigin);
  }

  static void onBlockRequest(WebKitURISchemeRequest* req, gpointer data) {
    auto self = static_cast<std::weak_ptr<WebKitTransport>*>(data)->lock();
    if (!self) {
      answerText(req, 503, "the host is shutting down", "");
      return;
    }
    self->serveBlock(req);
  }

  void serveBlock(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    std::string label, origin;
    OriginCheck check;
    {
      std::lock_guard lock(mutex_);
      for (auto& [l, v] : views_)
        if (v->view && v->view == view) label = l;
      origin = origin_;
      check = check_;
    }
    if (!origin.empty() && origin.back() == '/') origin.pop_back();
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    const char* from = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    // The Origin header is set by the engine (a page cannot forge it): a frame
    // of another origin, or a request without one (an image, a link) is refused.
    if (label.empty() || origin.empty() || !from || origin != from || !check || !check(page ? page : "")) {
      hm::log::warn("bridge", "byte block request from {} in window `{}` ({}) refused: not the application's page",
                    from ? from : "(no origin)", label, page ? page : "(none)");
      answerText(req, 403, "only the application's own page may exchange byte blocks with the host", "");
      return;
    }
    const char* m = webkit_uri_scheme_request_get_http_method(req);
    const char* p = webkit_uri_scheme_request_get_path(req);
    const std::string method = m ? m : "GET", path = p ? p : "";
    if (method == "GET" && path.size() > 1 && path[0] == '/') {
      auto bytes = blocks_.take(label, bridge::BlockStore::Way::ToPage, path.substr(1));
      if (!bytes) {
        answerText(req, 404, bridge::kUnknownBlock, origin);
        return;
      }
      // The bytes move into the response as they are: no copy on the host.
      auto* held = new std::string(std::move(*bytes));
      GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, held);
      answer(req, 200, "application/octet-stream", body, origin);
      return;
    }
    if (method == "POST" && (path == "/" || path == "/shared")) {
      parkFromPage(req, label, origin, headers, path == "/shared");
      return;
    }
    answerText(req, 405, "byte blocks are fetched with GET <token> and parked with POST (or POST shared)", origin);
  }

  void parkFromPage(WebKitURISchemeRequest* req, const std::string& label, const std::string& origin,
                    SoupMessageHeaders* headers, bool shared) {
    const size_t room = blocks_.room();
    const std::string full = "the host holds too many byte blocks (" + std::to_string(blocks_.limits().capBytes >> 20) +
                             " MiB) to take this one; try again when running transfers have finished";
    const goffset declared = headers ? soup_message_headers_get_content_length(headers) : 0;
    if (declared > 0 && size_t(declared) > room) {
      answerText(req, 413, full, origin);
      return;
    }
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    std::string bytes;
    bool tooBig = false, failed = false;
    if (in) {
      // The body is already in this process's memory: read at once.
      constexpr size_t kChunk = size_t(1) << 20;
      size_t filled = 0;
      bytes.resize(declared > 0 ? size_t(declared) + 1 : kChunk);
      for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        GError* err = nullptr;
        const gssize n = g_input_stream_read(in, bytes.data() + filled, bytes.size() - filled, nullptr, &err);
        if (n < 0) {
          hm::log::warn("bridge", "cannot read a byte block the page sent: {}", err ? err->message : "?");
          g_clear_error(&err);
          failed = true;
          break;
        }
        if (n == 0) break;
        filled += size_t(n);
        if (filled > room) {
          tooBig = true;
          break;
        }
      }
      g_object_unref(in);
      bytes.resize(filled);
      if (bytes.capacity() > filled + filled / 4) bytes.shrink_to_fit();
    }
    if (failed) {
      answerText(req, 400, "the host could not read the byte block", origin);
      return;
    }
    std::optional<std::string> token;
    if (!tooBig) token = blocks_.park(label, bridge::BlockStore::Way::ToHost, bytes, shared);
    if (!token) {
      answerText(req, 413, full, origin);
      return;
    }
    answerText(req, 200, *token, origin);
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
  std::set<WebKitWebContext*> schemeContexts_;  // main thread
};

}  // namespace

std::shared_ptr<bridge::Transport> createWebKitBridgeTransport(Shell& shell) {
  auto t = std::make_shared<WebKitTransport>(shell);
  std::weak_ptr<WebKitTransport> weak = t;
  shell.addViewSetup([weak](const std::string& label, void* nativeView) {
    if (auto self = weak.lock()) self->attach(label, WEBKIT_WEB_VIEW(nativeView));
  });
  return t;
}

}  // namespace hm::shell
