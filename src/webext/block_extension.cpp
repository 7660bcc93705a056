// Big byte blocks between the host and the application's page, inside the web
// process. A page fetch or POST over a URI scheme costs a hundred times a
// memory copy; here the bytes cross the process boundary as a file descriptor
// and are copied once, by native code, straight into or out of a Uint8Array
// of the page's main world. Bytes never cross script worlds (that would be a
// structured clone): the relay in the isolated world "hm-bridge" passes only
// strings to the functions installed here.
//
//   relay: __hmBlocks.get(id, token)  host -> page: asks the host for the block
//          parked under token; the host answers with a pipe it feeds a file
//          into, or a sealed memfd.
//   relay: __hmBlocks.put(id)         page -> host: takes the Uint8Array the
//          page left at __hmBlockOut[id] in its main world, copies it into a
//          memfd (reused) and hands it to the host, which answers a token.
// Either outcome reaches the page's main world as a CustomEvent
// "hm-bridge-block" on its document, detail {id, bytes | token | error}.
//
// Installed only into the top frame's "hm-bridge" world; the host checks the
// window's page for every request, and the page's origin is checked again here
// before bytes are delivered (the frame may hold another page by then).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/memory.h"
#include "core/origin.h"
#include "core/task_pool.h"
#include "webext/names.h"

namespace {

using hm::names::kOutbox;
using hm::names::kWorld;
constexpr const char* kGet = hm::names::kBlockGet;
constexpr const char* kPut = hm::names::kBlockPut;
constexpr const char* kFrameKey = "main-frame";
constexpr const char* kStateKey = "page-state";

// Fresh memory is costly to touch, so each page keeps what a big block used:
// one memfd for what the page sends (reused while no send is running, and
// kept mapped: a copy into mapped memory costs half a write() into the file),
// and after a big read a spare buffer of the same size, its pages made present
// while the page is idle, for the next read of that size. Both are let go once
// the page has not used them for a while, so an idle page holds neither.
constexpr guint kIdleSeconds = guint(hm::spare::kIdle.count());

struct PageState {
  int memfd = -1;
  size_t memfdSize = 0;
  char* mapped = nullptr;  // the memfd's first memfdSize bytes, when mapped
  bool busy = false;
  guint64 uses = 0;
  JSCValue* spare = nullptr;  // an ArrayBuffer of the page's main world
  guint64 spareUses = 0;
  void dropMemfd() {
    if (mapped) munmap(mapped, memfdSize);
    mapped = nullptr;
    if (memfd >= 0) close(memfd);
    memfd = -1;
    memfdSize = 0;
  }
  ~PageState() {
    dropMemfd();
    if (spare) g_object_unref(spare);
  }
};

PageState* stateOf(WebKitWebPage* page) {
  auto* s = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kStateKey));
  if (!s) {
    s = new PageState;
    g_object_set_data_full(G_OBJECT(page), kStateKey, s, [](gpointer p) { delete static_cast<PageState*>(p); });
  }
  return s;
}

// Runs fn(page) from the main loop after `ms`, at low priority, if the page
// is still there by then.
template <typename Fn>
void later(WebKitWebPage* page, guint ms, Fn fn) {
  struct Later {
    GWeakRef page;
    Fn fn;
  };
  auto* l = new Later{{}, std::move(fn)};
  g_weak_ref_init(&l->page, page);
  g_timeout_add_full(
      G_PRIORITY_LOW, ms,
      [](gpointer d) -> gboolean {
        auto* l = static_cast<Later*>(d);
        if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&l->page))) {
          l->fn(page);
          g_object_unref(page);
        }
        return G_SOURCE_REMOVE;
      },
      l,
      [](gpointer d) {
        auto* l = static_cast<Later*>(d);
        g_weak_ref_clear(&l->page);
        delete l;
      });
}

// Calls release(state) after kIdleSeconds, unless the counter moved meanwhile
// or the page is gone.
void releaseWhenIdle(WebKitWebPage* page, guint64 PageState::*counter, void (*release)(PageState*)) {
  const guint64 seen = stateOf(page)->*counter;
  later(page, kIdleSeconds * 1000, [counter, seen, release](WebKitWebPage* p) {
    PageState* st = stateOf(p);
    if (st->*counter == seen) release(st);
  });
}

// "http://localhost:1234/x" -> "http://localhost:1234"; empty when it does not parse.
std::string originOf(const char* uri) {
  const auto o = uri ? hm::originOf(uri) : std::nullopt;
  return o ? o->text() : std::string();
}

// The page's top frame, as last seen when its hm-bridge world was set up.
WebKitFrame* mainFrame(WebKitWebPage* page) {
  return static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kFrameKey));
}

// Hands the outcome to the page's main world, if the top frame still holds a
// page of `origin`. `fill` sets the detail's properties beside id.
template <typename Fill>
void deliver(WebKitWebPage* page, const std::string& origin, const std::string& id, Fill fill) {
  WebKitFrame* frame = mainFrame(page);
  if (!frame || origin.empty() || originOf(webkit_frame_get_uri(frame)) != origin) return;
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  JSCValue* detail = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* idv = jsc_value_new_string(ctx, id.c_str());
  jsc_value_object_set_property(detail, "id", idv);
  g_object_unref(idv);
  fill(ctx, detail);
  static const std::string dispatch = std::string("(function (d) { document.dispatchEvent(new CustomEvent('") +
                                      hm::names::kBlock + "', { detail: d })); })";
  JSCValue* fn = jsc_context_evaluate(ctx, dispatch.c_str(), -1);
  if (fn && jsc_value_is_function(fn)) {
    JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, detail, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (fn) g_object_unref(fn);
  g_object_unref(detail);
  g_object_unref(ctx);
}

void deliverError(WebKitWebPage* page, const std::string& origin, const std::string& id, const std::string& error) {
  deliver(page, origin, id, [&](JSCContext* ctx, JSCValue* detail) {
    JSCValue* e = jsc_value_new_string(ctx, error.c_str());
    jsc_value_object_set_property(detail, "error", e);
    g_object_unref(e);
  });
}

std::string lookupString(GVariant* dict, const char* key) {
  const char* s = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &s) && s) return s;
  return {};
}

struct Request {
  WebKitWebPage* page;  // held
  std::string id;
  std::string origin;  // of the top frame when asked
};

// pread()/pwrite() until done; false on error or end of file before `size`.
template <typename Buffer, typename Io>
bool ioAll(int fd, Buffer buf, size_t size, Io io) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = io(fd, buf + done, size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool readAll(int fd, char* dst, size_t size) { return ioAll(fd, dst, size, ::pread); }
bool writeAll(int fd, const char* src, size_t size) { return ioAll(fd, src, size, ::pwrite); }

// Bytes on their way into a new Uint8Array of the page. A pipe is read as it
// fills, between the page's other work: the host may still be reading the file
// from a slow disk, and the page must not stand still meanwhile.
struct Incoming {
  WebKitWebPage* page;  // held
  std::string id;
  std::string origin;
  int fd;
  JSCValue* array;  // held
  size_t size;
  size_t done = 0;
};


void dropSpare(PageState* st) {
  if (st->spare) g_object_unref(st->spare);
  st->spare = nullptr;
}

// A Uint8Array of `size` bytes over the page's spare buffer, when it has one
// of that size from this very page; null otherwise.
JSCValue* takeSpare(WebKitWebPage* page, JSCContext* ctx, size_t size) {
  PageState* st = stateOf(page);
  JSCValue* spare = st->spare;
  if (!spare) return nullptr;
  st->spare = nullptr;
  JSCValue* out = nullptr;
  if (jsc_value_get_context(spare) == ctx && jsc_value_array_buffer_get_size(spare) == size)
    out = jsc_value_new_typed_array_with_buffer(spare, JSC_TYPED_ARRAY_UINT8, 0, -1);
  g_object_unref(spare);
  return out;
}

// A second after a big read, with the page idle: a spare buffer of that size.
// Not at once: what the page does next with the bytes (often sending them on)
// would share the machine with making it.
void makeSpareLater(WebKitWebPage* page, size_t size) {
  if (size < hm::spare::kMinBytes) return;
  later(page, guint(std::chrono::milliseconds(hm::spare::kDelay).count()), [size](WebKitWebPage* page) {
    WebKitFrame* frame = mainFrame(page);
    PageState* st = stateOf(page);
    if (!frame || st->spare) return;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (JSCValue* arr = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size)) {
      st->spare = jsc_value_typed_array_get_buffer(arr);
      gsize len = 0;
      if (void* data = st->spare ? jsc_value_array_buffer_get_data(st->spare, &len) : nullptr) {
        // Off the page's thread: making 16 MiB present can take tens of
        // milliseconds. Only the kernel touches the memory, and nothing is
        // harmed should the buffer be let go meanwhile.
        hm::spawnWaiting([data, len] { hm::prepareForFill(data, len); });
      }
      ++st->spareUses;
      releaseWhenIdle(page, &PageState::spareUses, &dropSpare);
      g_object_unref(arr);
    }
    g_object_unref(ctx);
  });
}

void finish(Incoming* in, const char* error) {
  if (error) {
    deliverError(in->page, in->origin, in->id, error);
  } else {
    deliver(in->page, in->origin, in->id,
            [&](JSCContext*, JSCValue* detail) { jsc_value_object_set_property(detail, "bytes", in->array); });
    makeSpareLater(in->page, in->size);
  }
  close(in->fd);
  g_object_unref(in->array);
  g_object_unref(in->page);
  delete in;
}

// Reads what the pipe holds; true once finished (delivered either way).
bool readSome(Incoming* in) {
  gsize len = 0;
  char* dst = static_cast<char*>(jsc_value_typed_array_get_data(in->array, &len));
  while (in->done < in->size) {
    if (!dst || len != in->size) {
      finish(in, "the page has no memory for the bytes");
      return true;
    }
    const ssize_t n = read(in->fd, dst + in->done, in->size - in->done);
    if (n > 0) {
      in->done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return false;
    } else {
      finish(in, "the bytes could not be read");
      return true;
    }
  }
  finish(in, nullptr);
  return true;
}

void onGetReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<Request*>(data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  int fd = -1;
  std::string error;
  guint64 size = 0;
  if (!reply) {
    error = std::string("the host did not answer: ") + (err ? err->message : "?");
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    error = lookupString(params, "error");
    const std::string origin = lookupString(params, "origin");
    if (params) g_variant_lookup(params, "size", "t", &size);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (error.empty() && (fd < 0 || origin != req->origin)) error = "the host's answer carries no bytes";
    g_object_unref(reply);
  }
  g_clear_error(&err);
  WebKitFrame* frame = mainFrame(req->page);
  if (error.empty() && (!frame || originOf(webkit_frame_get_uri(frame)) != req->origin)) error = "the page has changed";
  JSCValue* array = nullptr;
  if (error.empty()) {
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    array = takeSpare(req->page, ctx, size);
    if (!array) array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, gsize(size));
    g_object_unref(ctx);
    if (!array) error = "the page has no memory for the bytes";
  }
  if (!error.empty()) {
    deliverError(req->page, req->origin, req->id, error);
    if (fd >= 0) close(fd);
  } else {
    auto* in = new Incoming{WEBKIT_WEB_PAGE(g_object_ref(req->page)), req->id, req->origin, fd, array, size_t(size)};
    gsize len = 0;
    void* dst = jsc_value_typed_array_get_data(in->array, &len);
    struct stat st {};
    if (size > 0 && dst && len == size) hm::prepareForFill(dst, size);
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      // A sealed memfd of bytes the host held: read at once.
      finish(in, size == 0 || (dst && len == size && readAll(fd, static_cast<char*>(dst), size))
                     ? nullptr : "the bytes could not be read");
    } else if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      finish(in, "the bytes could not be read");
    } else if (!readSome(in)) {
      g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), [](gint, GIOCondition, gpointer d) -> gboolean {
        return readSome(static_cast<Incoming*>(d)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      }, in);
    }
  }
  g_object_unref(req->page);
  delete req;
}

struct PutRequest : Request {
  int fd;
  bool own;  // the page's reused memfd (else a one-off, closed here)
};

void onPutReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* req = static_cast<PutRequest*>(data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  if (req->own) {
    stateOf(req->page)->busy = false;
    releaseWhenIdle(req->page, &PageState::uses, [](PageState* st) {
      if (!st->busy) st->dropMemfd();
    });
  } else {
    close(req->fd);
  }
  if (!reply) {
    deliverError(req->page, req->origin, req->id, std::string("the host did not answer: ") + (err ? err->message : "?"));
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    const std::string error = lookupString(params, "error");
    const std::string token = lookupString(params, "token");
    if (!error.empty() || token.empty()) {
      deliverError(req->page, req->origin, req->id, error.empty() ? "the host gave no token" : error);
    } else {
      deliver(req->page, req->origin, req->id, [&](JSCContext* ctx, JSCValue* detail) {
        JSCValue* t = jsc_value_new_string(ctx, token.c_str());
        jsc_value_object_set_property(detail, "token", t);
        g_object_unref(t);
      });
    }
    g_object_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(req->page);
  delete req;
}

// A memfd holding at least `size` bytes, sealed against shrinking, so no
// reader meets a file cut short under it (the host maps it).
int memfdFor(PageState* s, size_t size, bool* own) {
  *own = !s->busy;
  int fd = *own ? s->memfd : -1;
  if (fd < 0) {
    fd = memfd_create("hm-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (*own) {
      s->memfd = fd;
      s->memfdSize = 0;
    }
  }
  const size_t have = *own ? s->memfdSize : 0;
  if (size > have) {
    if (ftruncate(fd, off_t(size)) != 0) {
      if (!*own) close(fd);
      return -1;
    }
    if (*own) {
      if (s->mapped) munmap(s->mapped, s->memfdSize);
      s->memfdSize = size;
      void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      s->mapped = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
      if (s->mapped) hm::prepareForFill(s->mapped, size);
    }
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  return fd;
}

// Native functions, called by the relay in the isolated world with strings.
void jsGet(const char* id, const char* token, gpointer data) {
  auto* page = WEBKIT_WEB_PAGE(data);
  WebKitFrame* frame = mainFrame(page);
  if (!id || !token || !frame) return;
  auto* req = new Request{WEBKIT_WEB_PAGE(g_object_ref(page)), id, originOf(webkit_frame_get_uri(frame))};
  WebKitUserMessage* msg = webkit_user_message_new(kGet, g_variant_new_string(token));
  webkit_web_page_send_message_to_view(page, msg, nullptr, &onGetReply, req);
}

void jsPut(const char* id, gpointer data) {
  auto* page = WEBKIT_WEB_PAGE(data);
  WebKitFrame* frame = mainFrame(page);
  if (!id || !frame) return;
  const std::string origin = originOf(webkit_frame_get_uri(frame));
  JSCContext* ctx = webkit_frame_get_js_context(frame);
  JSCValue* global = jsc_context_get_global_object(ctx);
  JSCValue* outbox = jsc_value_object_get_property(global, kOutbox);
  JSCValue* bytes = nullptr;
  if (outbox && jsc_value_is_object(outbox)) {
    bytes = jsc_value_object_get_property(outbox, id);
    jsc_value_object_delete_property(outbox, id);
  }
  std::string error;
  int fd = -1;
  bool own = false;
  size_t len = 0;
  if (!bytes || !jsc_value_is_typed_array(bytes) || jsc_value_typed_array_get_type(bytes) != JSC_TYPED_ARRAY_UINT8) {
    error = "the page left no Uint8Array to send";
  } else {
    gsize n = 0;
    const void* src = jsc_value_typed_array_get_data(bytes, &n);
    len = n;
    PageState* st = stateOf(page);
    fd = memfdFor(st, len, &own);
    if (fd >= 0 && own && st->mapped && len > 0) {
      hm::copyBig(st->mapped, src, len);
    } else if (fd < 0 || (len > 0 && !writeAll(fd, static_cast<const char*>(src), len))) {
      error = std::string("cannot hold the bytes for the host: ") + std::strerror(errno);
      if (fd >= 0 && !own) close(fd);
      fd = -1;
    }
  }
  if (bytes) g_object_unref(bytes);
  if (outbox) g_object_unref(outbox);
  g_object_unref(global);
  g_object_unref(ctx);
  if (fd < 0) {
    deliverError(page, origin, id, error);
    return;
  }
  if (own) {
    stateOf(page)->busy = true;
    ++stateOf(page)->uses;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "size", g_variant_new_uint64(len));
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, fd, nullptr);  // duplicates it
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(kPut, g_variant_builder_end(&b), fds);
  g_object_unref(fds);
  auto* req = new PutRequest{{WEBKIT_WEB_PAGE(g_object_ref(page)), id, origin}, fd, own};
  webkit_web_page_send_message_to_view(page, msg, nullptr, &onPutReply, req);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kFrameKey, g_object_ref(frame), g_object_unref);
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* obj = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* get = jsc_value_new_function(ctx, "get", G_CALLBACK(&jsGet), page, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING,
                                         G_TYPE_STRING);
  JSCValue* put = jsc_value_new_function(ctx, "put", G_CALLBACK(&jsPut), page, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  jsc_value_object_set_property(obj, "get", get);
  jsc_value_object_set_property(obj, "put", put);
  jsc_context_set_value(ctx, hm::names::kBlocksApi, obj);
  g_object_unref(get);
  g_object_unref(put);
  g_object_unref(obj);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  WebKitScriptWorld* world = webkit_script_world_new_with_name(kWorld);
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(&onWindowObjectCleared), nullptr);
  // The world lives as long as the process.
}
