#include "net/ws_query.h"

#include <libsoup/soup.h>

#include <optional>

namespace hm::net {
namespace {

// Frees what it holds, in an order that leaves no source behind that reads.
struct Query {
  const WsQuery& want;
  GMainContext* context = nullptr;
  SoupSession* session = nullptr;
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;
  SoupWebsocketConnection* connection = nullptr;
  GSource* timer = nullptr;

  bool connecting = true;
  bool done = false;
  bool timedOut = false;
  bool tooBig = false;
  std::optional<WsReply> reply;
  std::optional<WsError> failure;

  explicit Query(const WsQuery& w) : want(w) {}

  void finish(std::optional<WsError> f) {
    if (done) return;
    done = true;
    failure = std::move(f);
  }

  WsError timeoutError() const {
    return WsError(WsError::Kind::Timeout,
                   "no reply from " + want.url + " within " + std::to_string(want.timeoutMs) + " ms");
  }
};

void onMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer user) {
  auto* q = static_cast<Query*>(user);
  if (q->done) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  if (size > q->want.maxReplyBytes) {
    q->finish(WsError(WsError::Kind::TooLarge, wsTooLargeText(q->want.url, q->want.maxReplyBytes)));
    return;
  }
  q->reply = WsReply{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(bytes ? bytes : "", size)};
  q->finish(std::nullopt);
}

void onError(SoupWebsocketConnection*, GError* error, gpointer user) {
  auto* q = static_cast<Query*>(user);
  // A frame announced over the limit: refused before its payload is read.
  if (g_error_matches(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG)) {
    q->tooBig = true;
    q->finish(WsError(WsError::Kind::TooLarge, wsTooLargeText(q->want.url, q->want.maxReplyBytes)));
  }
}

void onClosed(SoupWebsocketConnection* c, gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->finish(WsError(WsError::Kind::Closed, "connection to " + q->want.url + " closed without a reply (code " +
                                                std::to_string(soup_websocket_connection_get_close_code(c)) + ")"));
}

void onConnected(GObject* source, GAsyncResult* result, gpointer user) {
  auto* q = static_cast<Query*>(user);
  GError* error = nullptr;
  SoupWebsocketConnection* c = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
  q->connecting = false;
  if (!c) {
    if (q->timedOut) {
      q->finish(q->timeoutError());
    } else {
      q->finish(WsError(WsError::Kind::Connect, "cannot connect to " + q->want.url + ": " +
                                                     (error && error->message ? error->message : "unknown error")));
    }
    g_clear_error(&error);
    return;
  }
  q->connection = c;
  if (q->timedOut) {  // connected just as the time ran out
    q->finish(q->timeoutError());
    return;
  }
  // libsoup refuses a frame whose announced length reaches this.
  soup_websocket_connection_set_max_incoming_payload_size(c, q->want.maxReplyBytes + 1);
  g_signal_connect(c, "message", G_CALLBACK(onMessage), q);
  g_signal_connect(c, "error", G_CALLBACK(onError), q);
  g_signal_connect(c, "closed", G_CALLBACK(onClosed), q);
  soup_websocket_connection_send_text(c, q->want.text.c_str());
}

gboolean onTimeout(gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->timedOut = true;
  if (q->connecting) g_cancellable_cancel(q->cancellable);  // onConnected reports it
  else q->finish(q->timeoutError());
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string wsTooLargeText(const std::string& url, uint64_t limit) {
  const std::string size = limit % 1024 == 0 ? std::to_string(limit / 1024) + " KiB" : std::to_string(limit) + " bytes";
  return "reply from " + url + " is larger than " + size;
}

WsReply wsQuery(const WsQuery& want) {
  if (!g_utf8_validate(want.text.data(), gssize(want.text.size()), nullptr))
    throw WsError(WsError::Kind::Connect, "cannot send to " + want.url + ": the text is not valid UTF-8");
  Query q(want);
  q.context = g_main_context_new();
  g_main_context_push_thread_default(q.context);
  // A session per query: its sources live in this context only.
  q.session = soup_session_new();
  // No proxy for a device on the local network, and no compression: an
  // inflated frame would escape the limit on its announced length.
  soup_session_set_proxy_resolver(q.session, nullptr);
  soup_session_remove_feature_by_type(q.session, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  q.message = soup_message_new("GET", want.url.c_str());
  if (!q.message) {
    q.finish(WsError(WsError::Kind::Connect, "cannot connect to " + want.url + ": not a WebSocket address"));
  } else {
    q.cancellable = g_cancellable_new();
    q.timer = g_timeout_source_new(want.timeoutMs);
    g_source_set_callback(q.timer, onTimeout, &q, nullptr);
    g_source_attach(q.timer, q.context);
    soup_session_websocket_connect_async(q.session, q.message, nullptr, nullptr, G_PRIORITY_DEFAULT, q.cancellable,
                                         onConnected, &q);
    // Until an outcome, and until the connect call has handed over what it made.
    while (!q.done || q.connecting) g_main_context_iteration(q.context, TRUE);
  }

  if (q.timer) {
    g_source_destroy(q.timer);
    g_source_unref(q.timer);
  }
  if (SoupWebsocketConnection* c = q.connection) {
    g_signal_handlers_disconnect_by_data(c, &q);
    // A close frame when there is still a link to say it on, then the socket
    // itself: libsoup would otherwise go on reading while it waits for the
    // peer's own close.
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN && !q.tooBig)
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    if (GIOStream* io = soup_websocket_connection_get_io_stream(c)) g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(c);
  }
  soup_session_abort(q.session);
  g_object_unref(q.session);
  if (q.message) g_object_unref(q.message);
  if (q.cancellable) g_object_unref(q.cancellable);
  // Finish what the closing queued, then drop the context with anything left in it.
  for (int i = 0; i < 64 && g_main_context_iteration(q.context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(q.context);
  g_main_context_unref(q.context);

  if (q.failure) throw *q.failure;
  return std::move(*q.reply);
}

}  // namespace hm::net
