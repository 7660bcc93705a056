#include "uiserver/embedded.h"

namespace hm::uiserver {

UiServer& startEmbeddedUiServer(Listeners listeners) {
  // Never destroyed: the server thread serves until the process ends.
  static UiServer* server = new UiServer(embeddedUiAssets());
  server->start(std::move(listeners));
  return *server;
}

}  // namespace hm::uiserver
