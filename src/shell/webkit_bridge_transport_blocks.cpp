// Big byte blocks for WebKitGTK, beside the page messages.
//
// Big byte blocks skip the message text: the host parks them under one-time
// tokens (bridge/blocks.h). The web-process extension (src/webext) fetches a
// block for the page, or hands over what the page sends, as a file descriptor
// in a user message of the window's page; only a window whose current page is
// the application's gets or parks anything, and the extension serves the top
// frame's isolated world alone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/memory.h"
#include "core/task_pool.h"
#include "logging/log.h"
#include "shell/webkit_transport_internal.h"

namespace hm::shell {

void WebKitTransport::setBlocks(std::shared_ptr<bridge::BlockStore> store) {
  std::lock_guard lock(mutex_);
  blocks_ = std::move(store);
}

void WebKitTransport::replyWith(WebKitUserMessage* msg, GVariantBuilder* b, GUnixFDList* fds) {
  const char* name = webkit_user_message_get_name(msg);
  WebKitUserMessage* reply = fds ? webkit_user_message_new_with_fd_list(name, g_variant_builder_end(b), fds)
                                 : webkit_user_message_new(name, g_variant_builder_end(b));
  webkit_user_message_send_reply(msg, reply);
}

void WebKitTransport::replyError(WebKitUserMessage* msg, const std::string& error) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "error", g_variant_new_string(error.c_str()));
  replyWith(msg, &b);
}

gboolean WebKitTransport::onUserMessage(WebKitWebView* view, WebKitUserMessage* msg, gpointer data) {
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
  std::shared_ptr<bridge::BlockStore> blocks;
  {
    std::lock_guard lock(self->mutex_);
    origin = self->origin_;
    check = self->check_;
    blocks = self->blocks_;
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
  if (!blocks) {  // no bridge has lent its store yet
    replyError(msg, bridge::kUnknownBlock);
    return TRUE;
  }
  if (name == kBlockGet) sendBlock(*blocks, *ctx, msg, origin);
  else receiveBlock(*blocks, ctx, msg);
  return TRUE;
}

// host -> page: a parked file fed through a pipe, or the parked bytes copied
// into one; the extension reads it straight into the page's Uint8Array.
void WebKitTransport::sendBlock(bridge::BlockStore& blocks, ViewCtx& v, WebKitUserMessage* msg,
                                const std::string& origin) {
  GVariant* params = webkit_user_message_get_parameters(msg);
  const char* token = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(params, nullptr) : "";
  if (auto file = blocks.takeFile(v.label, token)) {
    const size_t size = file->size;
    const int fd = bridge::pipeFrom(std::move(file));
    if (fd < 0) {
      replyError(msg, std::string("the host cannot hand over the bytes: ") + std::strerror(errno));
      return;
    }
    replyFd(msg, origin, fd, size);
    return;
  }
  auto bytes = blocks.take(v.label, bridge::BlockStore::Way::ToPage, token);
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
void WebKitTransport::replyFd(WebKitUserMessage* msg, const std::string& origin, int fd, size_t size) {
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
void WebKitTransport::receiveBlock(bridge::BlockStore& blocks, const std::shared_ptr<ViewCtx>& ctx,
                                   WebKitUserMessage* msg) {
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
  const size_t room = blocks.room();
  if (size > room) {
    replyError(msg, fullText(blocks));
    return;
  }
  // Copied out of a mapping where the other side can no longer shrink the
  // file (bridge::SentFileView); else read with pread, where whatever it does
  // to the file gives a short read here, not a crash.
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  struct stat st {};
  std::string bytes;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= size;
  if (ok) {
    bytes = v.spare.size() == size ? std::move(v.spare) : freshBuffer(size);
    std::string().swap(v.spare);
  }
  if (const char* mapped = ok ? viewSent(ctx, fd, size) : nullptr) {
    copyBig(bytes.data(), mapped, size);
  } else if (ok) {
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
  auto token = blocks.park(v.label, bridge::BlockStore::Way::ToHost, bytes);
  if (!token) {
    replyError(msg, fullText(blocks));
    return;
  }
  makeSpareLater(ctx, size);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "token", g_variant_new_string(token->c_str()));
  replyWith(msg, &b);
}

// The page's file of sent blocks, kept mapped while the page keeps sending.
const char* WebKitTransport::viewSent(const std::shared_ptr<ViewCtx>& ctx, int fd, size_t size) {
  const char* data = ctx->sent.view(fd, size);
  if (!data) return nullptr;
  struct Idle {
    std::weak_ptr<ViewCtx> view;
    uint64_t uses;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, guint(spare::kIdle.count()),
      [](gpointer d) -> gboolean {
        auto* i = static_cast<Idle*>(d);
        if (auto v = i->view.lock(); v && v->sentUses == i->uses) v->sent.reset();
        return G_SOURCE_REMOVE;
      },
      new Idle{ctx, ++ctx->sentUses}, [](gpointer d) { delete static_cast<Idle*>(d); });
  return data;
}

// Fresh memory is costly to touch: a second after a big block from a page,
// a buffer of the same size is made ready off the main thread for its next
// one, and let go once the page has sent none for a while.
void WebKitTransport::makeSpareLater(const std::shared_ptr<ViewCtx>& ctx, size_t size) {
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

std::string WebKitTransport::fullText(const bridge::BlockStore& blocks) {
  return "the host holds too many byte blocks (" + std::to_string(blocks.limits().capBytes >> 20) +
         " MiB) to take this one; try again when running transfers have finished";
}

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

}  // namespace hm::shell
