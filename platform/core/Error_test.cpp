#include "platform/core/Error.h"

#include <gtest/gtest.h>

namespace {

// Asking an Expected for what it does not hold is a bug that names itself.
TEST(ErrorDeathTest, AMisusedExpectedStopsWithAMessage) {
  platform::Expected<std::string> failed = platform::Error("platform.demo", 7, "It broke.");
  EXPECT_DEATH((void)failed.value(), R"(Expected::value\(\) on an error \(platform.demo 7: It broke.\))");
  EXPECT_DEATH((void)failed->size(), R"(Expected::value\(\) on an error)");
  platform::Expected<std::string> good = std::string("fine");
  EXPECT_DEATH((void)good.error(), R"(Expected::error\(\) on a value)");
  EXPECT_EQ(*good, "fine");
  EXPECT_EQ(failed.error().code, 7);
}

}  // namespace
