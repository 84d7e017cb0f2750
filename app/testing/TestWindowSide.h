#pragma once
// A TestPlatform with the window side installed: fresh shared instances of the centre,
// the history, the alerts, analytics and the caches for each test, composed as the
// application composes them. Pass `Parts` to put fakes in.

#include "app/root/WindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

class TestWindowSide : public platform::testing::TestPlatform {
 public:
  TestWindowSide() { WindowSide::install(); }
  explicit TestWindowSide(Config config) : TestPlatform(config) { WindowSide::install(); }
  explicit TestWindowSide(WindowSide::Parts parts) { WindowSide::install(std::move(parts)); }
};

}  // namespace mendrel
