#pragma once

namespace hm {

// Start-up and the event loop; returns the process's exit status.
int runApplication();

}  // namespace hm
