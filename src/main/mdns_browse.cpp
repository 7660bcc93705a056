/*
 * Answers the browse call at once with a failure, emitting nothing.
 */
#include "main/mdns_browse.h"

namespace hm {

bridge::Answer mdnsBrowse(const bridge::Call&, bridge::Emitter&) {
  return bridge::Answer::fail("mdns_browse is not available yet");
}

}  // namespace hm
