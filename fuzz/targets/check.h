/*
 * Gives the fuzz targets a check that prints the file, line and text of a false condition to
 * stderr before ending the process.
 */
#pragma once
// A failed invariant aborts, so that libFuzzer records the input.
#include <cstdio>
#include <cstdlib>

// Unlike assert, it still evaluates cond under NDEBUG, exactly once, so callers can put needed
// work such as mkdtemp or deflate inside; the do/while makes it one statement, usable in an
// unbraced if/else.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
