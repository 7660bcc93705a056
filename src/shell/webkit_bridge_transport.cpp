// Page <-> host messages for WebKitGTK.
//
// A message handler in the default world would be visible to every frame,
// device pages included, and the message carries no sender frame. So the
// handler lives in an isolated script world, and only a small relay script,
// injected into the top frame of pages on the application's host, can see it.
// The page talks to the relay through DOM CustomEvents carrying strings; frames
// have a document of their own and never reach it. The window's current
// address is checked natively as well (allow-list patterns cannot name a port).
// Big byte blocks: webkit_bridge_transport_blocks.cpp.
#include "shell/webkit_bridge_transport.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "bridge/args.h"
#include "core/origin.h"
#include "shell/webkit_transport_internal.h"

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

}  // namespace

void WebKitTransport::setIncoming(Incoming in) {
  std::lock_guard lock(mutex_);
  in_ = std::move(in);
}

void WebKitTransport::setPageChanged(PageChanged fn) {
  std::lock_guard lock(mutex_);
  pageChanged_ = std::move(fn);
}

void WebKitTransport::setOrigin(const std::string& origin, OriginCheck check) {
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

std::vector<std::string> WebKitTransport::windowLabels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [label, v] : views_)
    if (v->view) out.push_back(label);
  return out;
}

// Events queue per window; the first one of a burst schedules one call into
// the page that carries all queued by then, in order.
void WebKitTransport::deliver(const std::string& label, std::string json) {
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

// Main thread, from the shell's view setup, before the first load.
void WebKitTransport::attach(const std::string& label, WebKitWebView* view) {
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

// Main thread.
void WebKitTransport::installRelay(ViewCtx& v) {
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
std::string WebKitTransport::allowPattern(const std::string& origin) {
  const auto o = originOf(origin);
  return o ? o->allowPattern() : std::string();
}

gboolean WebKitTransport::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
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

void WebKitTransport::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto ctx = *static_cast<std::shared_ptr<ViewCtx>*>(data);
  auto self = ctx->transport.lock();
  if (!self) return;
  PageChanged fn;
  {
    std::lock_guard lock(self->mutex_);
    fn = self->pageChanged_;
  }
  if (fn) fn(ctx->label);  // the bridge drops the old page's blocks
}

void WebKitTransport::onViewGone(gpointer data, GObject*) {
  auto* holder = static_cast<std::shared_ptr<ViewCtx>*>(data);
  auto ctx = *holder;
  delete holder;
  ctx->view = nullptr;
  if (auto self = ctx->transport.lock()) {
    std::shared_ptr<bridge::BlockStore> blocks;
    {
      std::lock_guard lock(self->mutex_);
      blocks = self->blocks_;
    }
    if (blocks) blocks->dropWindow(ctx->label);
    std::lock_guard lock(self->mutex_);
    if (auto it = self->views_.find(ctx->label); it != self->views_.end() && it->second == ctx)
      self->views_.erase(it);
  }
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
