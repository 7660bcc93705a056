#include <malloc.h>

#include "main/app.h"

int main() {
  // Every thread that allocates would otherwise get a malloc arena of its own
  // (up to eight per core), each keeping pages it has freed; the host's threads
  // mostly wait, so two arenas serve them.
  mallopt(M_ARENA_MAX, 2);
  return hm::runApplication();
}
