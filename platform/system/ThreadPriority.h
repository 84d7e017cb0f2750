#pragma once
// The scheduling class of the main thread while it serves the user interface. A
// program raises it while it starts and lowers it again once its window is ready.

namespace platform::system {

// Whether the main thread keeps the raised priority of a starting user interface.
// This platform schedules every thread alike: the call changes nothing.
void setMainThreadUIPriority(bool raised);

}  // namespace platform::system
