/*
 * Ignores its argument and returns at once, whichever thread calls it.
 */
#include "platform/system/ThreadPriority.h"

namespace platform::system {

void setMainThreadUIPriority(bool) {}

}  // namespace platform::system
