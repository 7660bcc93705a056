#include "net/ws_query.h"

#include <libsoup/soup.h>

#include <cstring>
#include <optional>

// Every byte the device sends goes through a counting stream under libsoup's
// WebSocket connection: libsoup refuses a frame by its announced length, but
// it gathers a message split into continuation frames without any limit.
// So the handshake is made here, on a socket of our own, and the connection
// runs over the counted stream.

extern "C" {

typedef struct {
  GFilterInputStream parent;
  guint64 count;
  guint64 limit;
  gboolean over;
} HmCountedInput;

typedef struct {
  GFilterInputStreamClass parent_class;
} HmCountedInputClass;

static void hm_counted_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HmCountedInput, hm_counted_input, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, hm_counted_input_pollable_init))

}  // extern "C"

namespace {

HmCountedInput* counted(gpointer p) { return reinterpret_cast<HmCountedInput*>(p); }
GInputStream* baseOf(gpointer p) { return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(p)); }

// Counts what was read; past the limit every read fails, and nothing more is taken from the socket.
gssize account(HmCountedInput* s, gssize n, GError** error) {
  if (n > 0) s->count += guint64(n);
  if (s->count > s->limit) {
    s->over = TRUE;
    g_clear_error(error);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "the reply is larger than the limit");
    return -1;
  }
  return n;
}

gssize countedRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  HmCountedInput* s = counted(stream);
  if (s->over) return account(s, 0, error);
  return account(s, g_input_stream_read(baseOf(stream), buffer, count, cancellable, error), error);
}

gssize countedReadNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  HmCountedInput* s = counted(stream);
  if (s->over) return account(s, 0, error);
  const gssize n =
      g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(baseOf(stream)), buffer, count, nullptr, error);
  return n < 0 ? n : account(s, n, error);
}

gboolean countedCanPoll(GPollableInputStream* stream) {
  return G_IS_POLLABLE_INPUT_STREAM(baseOf(stream)) &&
         g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(baseOf(stream)));
}

gboolean countedIsReadable(GPollableInputStream* stream) {
  return counted(stream)->over || g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(baseOf(stream)));
}

GSource* countedCreateSource(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(baseOf(stream)), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

}  // namespace

extern "C" {

static void hm_counted_input_class_init(HmCountedInputClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = countedRead;
}

static void hm_counted_input_init(HmCountedInput*) {}

static void hm_counted_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = countedCanPoll;
  iface->is_readable = countedIsReadable;
  iface->create_source = countedCreateSource;
  iface->read_nonblocking = countedReadNonblocking;
}

}  // extern "C"

namespace hm::net {
namespace {

// Room beyond the reply for frame headers and the odd ping before it.
constexpr uint64_t kFramingAllowance = 16 * 1024;
// The handshake's answer is a few lines.
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";


struct Query {
  const WsQuery& want;
  GMainContext* context = nullptr;
  GCancellable* cancellable = nullptr;
  GUri* uri = nullptr;
  GSocketClient* client = nullptr;
  GSocketConnection* socket = nullptr;
  HmCountedInput* input = nullptr;
  GIOStream* stream = nullptr;
  SoupWebsocketConnection* connection = nullptr;
  GSource* timer = nullptr;

  std::string key;
  std::string request;
  std::string head;  // the handshake's answer so far
  char byte = 0;

  bool pending = false;  // an asynchronous step that has not called back yet
  bool done = false;
  std::optional<WsReply> reply;
  std::optional<WsError> failure;

  explicit Query(const WsQuery& w) : want(w) {}

  void finish(std::optional<WsError> f) {
    if (done) return;
    done = true;
    failure = std::move(f);
    g_cancellable_cancel(cancellable);  // ends a step in flight; it calls back with nothing to do
  }
  void fail(WsError::Kind kind, const std::string& why) { finish(WsError(kind, why)); }
  void cannotConnect(const std::string& why) { fail(WsError::Kind::Connect, "cannot connect to " + want.url + ": " + why); }
  void tooLarge() { fail(WsError::Kind::TooLarge, wsTooLargeText(want.url, want.maxReplyBytes)); }
  bool over() const { return input && input->over; }
};

void readHead(Query* q);
void openConnection(Query* q);

void onMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer user) {
  auto* q = static_cast<Query*>(user);
  if (q->done) return;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  if (size > q->want.maxReplyBytes) return q->tooLarge();
  q->reply = WsReply{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(bytes ? bytes : "", size)};
  q->finish(std::nullopt);
}

void onError(SoupWebsocketConnection*, GError* error, gpointer user) {
  auto* q = static_cast<Query*>(user);
  // A frame announced over the limit is refused before its payload is read;
  // a message in many frames ends when the count passes the limit.
  if (q->over() || g_error_matches(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG)) q->tooLarge();
}

void onClosed(SoupWebsocketConnection* c, gpointer user) {
  auto* q = static_cast<Query*>(user);
  if (q->over()) return q->tooLarge();
  q->fail(WsError::Kind::Closed, "connection to " + q->want.url + " closed without a reply (code " +
                                     std::to_string(soup_websocket_connection_get_close_code(c)) + ")");
}

void onHeadByte(GObject* source, GAsyncResult* result, gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->pending = false;
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (q->done) return g_clear_error(&error);
  if (n < 0) {
    if (q->over()) q->tooLarge();
    else q->cannotConnect(error->message);
    return g_clear_error(&error);
  }
  if (n == 0) return q->cannotConnect("the device closed the connection during the handshake");
  q->head += q->byte;
  if (q->head.size() >= 4 && q->head.compare(q->head.size() - 4, 4, "\r\n\r\n") == 0) return openConnection(q);
  if (q->head.size() > kMaxHandshakeBytes) return q->cannotConnect("the handshake's answer is larger than 16 KiB");
  readHead(q);
}

// One byte at a time, so that no byte of the first frame is taken from the stream.
void readHead(Query* q) {
  q->pending = true;
  g_input_stream_read_async(G_INPUT_STREAM(q->input), &q->byte, 1, G_PRIORITY_DEFAULT, q->cancellable, onHeadByte, q);
}

void onSent(GObject* source, GAsyncResult* result, gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->pending = false;
  GError* error = nullptr;
  const gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
  if (q->done) return g_clear_error(&error);
  if (!ok) {
    q->cannotConnect(error->message);
    return g_clear_error(&error);
  }
  readHead(q);
}

void onConnected(GObject* source, GAsyncResult* result, gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->pending = false;
  GError* error = nullptr;
  q->socket = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
  if (q->done) return g_clear_error(&error);
  if (!q->socket) {
    q->cannotConnect(error->message);
    return g_clear_error(&error);
  }
  q->input = counted(g_object_new(hm_counted_input_get_type(), "base-stream",
                                  g_io_stream_get_input_stream(G_IO_STREAM(q->socket)), "close-base-stream", FALSE,
                                  nullptr));
  q->input->limit = q->want.maxReplyBytes + kFramingAllowance;
  q->stream = g_simple_io_stream_new(G_INPUT_STREAM(q->input), g_io_stream_get_output_stream(G_IO_STREAM(q->socket)));
  q->pending = true;
  g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(q->socket)), q->request.data(),
                                  q->request.size(), G_PRIORITY_DEFAULT, q->cancellable, onSent, q);
}

// The handshake's answer is in: check it, then speak WebSocket over the counted stream.
void openConnection(Query* q) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  guint status = 0;
  const bool parsed =
      soup_headers_parse_response(q->head.data(), int(q->head.size()), headers, nullptr, &status, nullptr);
  const char* accept = soup_message_headers_get_one(headers, "Sec-WebSocket-Accept");
  const char* upgrade = soup_message_headers_get_one(headers, "Upgrade");
  // Nothing was offered beyond plain frames, so nothing else may be chosen.
  const bool extras = soup_message_headers_get_one(headers, "Sec-WebSocket-Extensions") ||
                      soup_message_headers_get_one(headers, "Sec-WebSocket-Protocol");
  std::string why;
  if (!parsed) why = "the device's answer to the handshake is not HTTP";
  else if (status != 101) why = "the device answered the handshake with HTTP " + std::to_string(status);
  else if (!upgrade || g_ascii_strcasecmp(upgrade, "websocket") != 0 || !accept || wsAcceptKey(q->key) != accept)
    why = "the device's answer to the handshake is not a WebSocket one";
  else if (extras) why = "the device chose a WebSocket extension or subprotocol that was not offered";
  soup_message_headers_unref(headers);
  if (!why.empty()) return q->cannotConnect(why);

  q->input->count = 0;  // the limit is the reply's
  q->connection = soup_websocket_connection_new(q->stream, q->uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr,
                                                nullptr, nullptr);
  // libsoup refuses a frame whose announced length reaches this.
  soup_websocket_connection_set_max_incoming_payload_size(q->connection, q->want.maxReplyBytes + 1);
  g_signal_connect(q->connection, "message", G_CALLBACK(onMessage), q);
  g_signal_connect(q->connection, "error", G_CALLBACK(onError), q);
  g_signal_connect(q->connection, "closed", G_CALLBACK(onClosed), q);
  soup_websocket_connection_send_text(q->connection, q->want.text.c_str());
}

gboolean onTimeout(gpointer user) {
  auto* q = static_cast<Query*>(user);
  q->fail(WsError::Kind::Timeout, "no reply from " + q->want.url + " within " + std::to_string(q->want.timeoutMs) + " ms");
  return G_SOURCE_REMOVE;
}

// "GET <path> HTTP/1.1" with a fresh key; nothing beyond plain frames is offered.
bool prepare(Query* q) {
  GError* error = nullptr;
  q->uri = g_uri_parse(q->want.url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!q->uri) {
    q->cannotConnect(error->message);
    g_clear_error(&error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(q->uri);
  const char* host = g_uri_get_host(q->uri);
  if (!scheme || g_ascii_strcasecmp(scheme, "ws") != 0 || !host || !*host) {
    q->cannotConnect("not a ws:// address");
    return false;
  }
  const int port = g_uri_get_port(q->uri) > 0 ? g_uri_get_port(q->uri) : 80;
  guint8 nonce[16];
  for (auto& b : nonce) b = guint8(g_random_int_range(0, 256));
  gchar* key = g_base64_encode(nonce, sizeof nonce);
  q->key = key;
  g_free(key);
  const std::string hostText = std::string(strchr(host, ':') ? "[" : "") + host + (strchr(host, ':') ? "]" : "");
  std::string target = *g_uri_get_path(q->uri) ? g_uri_get_path(q->uri) : "/";
  if (const char* query = g_uri_get_query(q->uri)) target += std::string("?") + query;
  q->request = "GET " + target + " HTTP/1.1\r\nHost: " + hostText + ":" + std::to_string(port) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + q->key +
               "\r\nSec-WebSocket-Version: 13\r\n\r\n";

  q->client = g_socket_client_new();
  g_socket_client_set_enable_proxy(q->client, FALSE);  // a device on the local network
  GSocketConnectable* address = g_network_address_new(host, guint16(port));
  q->pending = true;
  g_socket_client_connect_async(q->client, address, q->cancellable, onConnected, q);
  g_object_unref(address);
  return true;
}

}  // namespace

std::string wsAcceptKey(const std::string& key) {
  const std::string in = key + kAcceptGuid;
  GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha, reinterpret_cast<const guchar*>(in.data()), gssize(in.size()));
  guint8 digest[20];
  gsize len = sizeof digest;
  g_checksum_get_digest(sha, digest, &len);
  g_checksum_free(sha);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out(b64);
  g_free(b64);
  return out;
}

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
  q.cancellable = g_cancellable_new();
  q.timer = g_timeout_source_new(want.timeoutMs);
  // Ahead of the socket's sources: the limit holds while data keeps coming.
  g_source_set_priority(q.timer, G_PRIORITY_HIGH);
  g_source_set_callback(q.timer, onTimeout, &q, nullptr);
  g_source_attach(q.timer, q.context);
  if (prepare(&q)) {
    // Until an outcome, and until the step in flight has called back (cancelled by then).
    while (!q.done || q.pending) g_main_context_iteration(q.context, TRUE);
  }

  g_source_destroy(q.timer);
  g_source_unref(q.timer);
  if (SoupWebsocketConnection* c = q.connection) {
    g_signal_handlers_disconnect_by_data(c, &q);
    // A close frame when there is still a link to say it on; the socket
    // itself is closed below, so nothing goes on reading while libsoup would
    // wait for the peer's own close.
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN && !q.over())
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
  if (q.socket) g_io_stream_close(G_IO_STREAM(q.socket), nullptr, nullptr);
  if (q.connection) g_object_unref(q.connection);
  if (q.stream) g_object_unref(q.stream);
  if (q.input) g_object_unref(q.input);
  if (q.socket) g_object_unref(q.socket);
  if (q.client) g_object_unref(q.client);
  if (q.uri) g_uri_unref(q.uri);
  g_object_unref(q.cancellable);
  // Let what the closing queued run out, then drop the context with anything left in it.
  for (int i = 0; i < 64 && g_main_context_iteration(q.context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(q.context);
  g_main_context_unref(q.context);

  if (q.failure) throw *q.failure;
  return std::move(*q.reply);
}

}  // namespace hm::net
