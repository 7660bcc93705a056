// hm:dialog: the save dialog. The user picks where, the host writes the
// bytes there; the page never learns of or touches any other path.
#include <stdexcept>

#include "bridge/args.h"
#include "core/atomic_file.h"
#include "services/handlers.h"

namespace hm::services {
namespace fs = std::filesystem;

namespace {

// The target is either as it was or complete. The part file has a fixed
// name beside it: whatever is left there (an earlier save's remains, or a
// link another program put there) is removed, never written through.
void writeChosenFile(const fs::path& target, const std::string& bytes) {
  AtomicFile out(target, target.parent_path() / ("." + target.filename().string() + ".saving"));
  out.write(bytes);
  out.commit();
}

}  // namespace

Answer dialogService(const std::string& op, const Call& call, Bridge&, HostContext& host) {
  if (op != "save") throw CallError("the dialog service's operation " + op + " is not enabled");
  std::optional<std::string> contents = Args::takeBytes(call.args, "contents");
  Args a(call.args, "");
  const std::string name = a.optString("defaultName").value_or("");
  if (!contents) contents = a.optBytes("contents");
  if (!contents) a.string("contents");  // refuses with the decoder's reason
  Windows* sh = host.windows;
  if (!sh) throw CallError("the dialog service is not available without a window");
  // The suggestion is only a name, never a folder.
  std::string suggested = fs::path(name).filename().string();
  if (suggested == "." || suggested == "..") suggested.clear();
  const std::optional<std::string> chosen = sh->askSavePath(suggested);
  if (!chosen || chosen->empty()) return Answer::ok(nullptr);
  try {
    writeChosenFile(*chosen, *contents);
  } catch (const std::runtime_error& e) {
    throw CallError(e.what());
  }
  return Answer::ok(*chosen);
}

}  // namespace hm::services
