#pragma once
// A TestPlatform with the window side installed: fresh shared instances of the centre,
// the history, the alerts, analytics and the caches for each test, composed as the
// application composes them. Pass `Parts` to put fakes in. The log starts empty after
// the installation, so a test reads only what its own steps wrote.

#include "app/root/WindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

class TestWindowSide : public platform::testing::TestPlatform {
 public:
  TestWindowSide() { installWindowSide({}); }
  explicit TestWindowSide(Config config) : TestPlatform(config) { installWindowSide({}); }
  explicit TestWindowSide(WindowSide::Parts parts) { installWindowSide(std::move(parts)); }

 private:
  void installWindowSide(WindowSide::Parts parts) {
    WindowSide::install(std::move(parts));
    log().clear();
  }
};

}  // namespace mendrel
