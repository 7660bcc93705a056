#include "uiserver/embedded.h"

#include "uiserver/ui_server.h"

namespace hm::uiserver {

void startEmbeddedUiServer(std::uint16_t port) {
  // Never destroyed: the server thread serves until the process ends.
  static UiServer* server = new UiServer(embeddedUiAssets());
  server->start(port);
}

}  // namespace hm::uiserver
