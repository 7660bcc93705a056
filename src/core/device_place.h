#pragma once
// Where a device page's own view goes over a window's page: the services ask
// for it, the shell places it.
#include <string>

namespace hm {

struct DevicePlace {
  std::string url;
  std::string title;  // the view's name for assistive technology
  double x = 0, y = 0, width = 0, height = 0;  // the page's CSS pixels
  bool reload = false;
  bool covered = false;  // kept loaded but hidden: the page shows a menu or dialog there
};

}  // namespace hm
