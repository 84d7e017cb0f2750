#pragma once
// Switches only a test turns on: an injected failure, a pause at a fixed point of a run.
// They are not configuration. A real process has none: nothing reads them from the
// environment, the platform's settings or `<root>/etc/platform.conf`. The test platform
// (platform/testing) installs them in the test process, in the children it forks and in
// the test builds of the executables it starts.
//
// A switch is on when it reads "1", "true", "yes" or "on". Thread-safe.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Mutex.h"

namespace platform {

class TestSwitches {
 public:
  TestSwitches() = default;
  explicit TestSwitches(std::map<std::string, std::string> values);

  std::optional<std::string> value(std::string_view key) const;
  bool isOn(std::string_view key) const;
  void set(std::string key, std::string value);
  std::map<std::string, std::string> values() const;

 private:
  mutable runtime::Mutex mutex_;
  std::map<std::string, std::string> values_ QX_GUARDED_BY(mutex_);
};

// The installed platform's switches; null without a platform and in every real process.
std::shared_ptr<TestSwitches> testSwitches();

// One switch of the installed platform; none (off) where there are no switches.
std::optional<std::string> testSwitch(std::string_view key);
bool testSwitchIsOn(std::string_view key);

}  // namespace platform
