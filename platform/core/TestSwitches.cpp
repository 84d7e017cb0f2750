/*
 * Holds the test switches in a map behind a mutex and answers lookups through the installed
 * platform. The free functions fetch the shared instance first and report a switch as absent or
 * off when that is null.
 */
#include "platform/core/TestSwitches.h"

#include "platform/core/Platform.h"

namespace platform {

TestSwitches::TestSwitches(std::map<std::string, std::string> values) : values_(std::move(values)) {}

std::optional<std::string> TestSwitches::value(std::string_view key) const {
  runtime::MutexLock lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock itself: value() locks and hands back a copy, which is then compared unlocked.
bool TestSwitches::isOn(std::string_view key) const {
  auto v = value(key);
  return v && (*v == "1" || *v == "true" || *v == "yes" || *v == "on");
}

void TestSwitches::set(std::string key, std::string value) {
  runtime::MutexLock lock(mutex_);
  values_[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> TestSwitches::values() const {
  runtime::MutexLock lock(mutex_);
  return values_;
}

// The first call settles the slot for this platform's lifetime, even with null, so switches must
// be provided before it; a later provide() aborts.
std::shared_ptr<TestSwitches> testSwitches() {
  if (!Platform::isInstalled()) return nullptr;
  // Nothing but the test platform provides them; everywhere else the slot stays empty.
  return Platform::current().shared<TestSwitches>([] { return std::shared_ptr<TestSwitches>(); });
}

std::optional<std::string> testSwitch(std::string_view key) {
  std::shared_ptr<TestSwitches> switches = testSwitches();
  if (!switches) return std::nullopt;
  return switches->value(key);
}

bool testSwitchIsOn(std::string_view key) {
  std::shared_ptr<TestSwitches> switches = testSwitches();
  return switches && switches->isOn(key);
}

}  // namespace platform
