#pragma once
// A TestPlatform with the window side installed: fresh shared instances of the centre,
// the history, the alerts, analytics and the caches for each test, composed as the
// application composes them. Pass `Parts` to put fakes in. The log starts empty after
// the installation, so a test reads only what its own steps wrote.
//
// The centre does not discover the settings extensions at its init unless the test
// asks for a launch (`TestWindowSide(TestWindowSide::launch)`) or puts in a centre of
// its own.

#include "app/center/RzCenter.h"
#include "app/root/WindowSide.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel {

class TestWindowSide : public platform::testing::TestPlatform {
 public:
  struct Launch {};
  static constexpr Launch launch{};

  TestWindowSide() { installWindowSide({}, false); }
  explicit TestWindowSide(Config config) : TestPlatform(config) { installWindowSide({}, false); }
  explicit TestWindowSide(WindowSide::Parts parts) { installWindowSide(std::move(parts), false); }
  // The window side as the application launches it: the centre's init starts discovery.
  explicit TestWindowSide(Launch, WindowSide::Parts parts = {}) { installWindowSide(std::move(parts), true); }
  TestWindowSide(Launch, Config config, WindowSide::Parts parts = {}) : TestPlatform(config) {
    installWindowSide(std::move(parts), true);
  }

 private:
  void installWindowSide(WindowSide::Parts parts, bool launching) {
    if (!launching && !parts.center) parts.center = std::make_shared<RzCenter>(RzCenter::Discovery::none);
    WindowSide::install(std::move(parts));
    log().clear();
  }
};

}  // namespace mendrel
