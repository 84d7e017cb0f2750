#pragma once
// Checks that stay on in every build type: a broken contract of the runtime (a
// continuation resumed twice, a sync call onto the queue that is running it) stops the
// process with a message instead of corrupting state.

#include <cstdio>
#include <cstdlib>

#define QX_ASSERT(cond, message)                                                          \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, message); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
