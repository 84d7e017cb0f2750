/*
 * Checks how Authorization, the choice of service and process subjects behave, with a scripted
 * authority in place of polkit. The cases that need a service build their own TestPlatform, so a
 * service provided or selected for one does not reach the next.
 */
#include "platform/authorization/Authorization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/TestPlatform.h"

namespace platform::authorization {
namespace {

using platform::testing::TestPlatform;

TEST(AuthorizationTest, RightsComeFromTheAuthorityForThisProcess) {
  TestPlatform tp;
  // The script refuses the first request and grants the second, so one object shows both outcomes.
  auto authority = std::make_shared<ScriptedAuthorizationService>(std::vector<Status>{kCanceled, kSuccess});
  tp.platform().provide<AuthorizationService>(authority);
  auto authorization = Authorization::create();

  auto cancelled =
      authorization->copyRights("mendrel.install", kInteractionAllowed | kExtendRights | kPreAuthorize);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->domain, kErrorDomain);
  EXPECT_EQ(cancelled->code, kCanceled);
  EXPECT_FALSE(authorization->holds("mendrel.install"));

  EXPECT_FALSE(authorization->copyRights("mendrel.install", 0));
  EXPECT_TRUE(authorization->holds("mendrel.install"));

  auto checks = authority->checks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].subject, currentProcessSubject());
  EXPECT_EQ(checks[0].subject.pid, ::getpid());
  EXPECT_GT(checks[0].subject.startTime, 0u);
  EXPECT_EQ(checks[0].right, "mendrel.install");
  EXPECT_TRUE(checks[0].allowInteraction);
  EXPECT_FALSE(checks[1].allowInteraction);

  auto form = authorization->makeExternalForm();
  ASSERT_TRUE(form);
  EXPECT_EQ(form, authorization->makeExternalForm());
  // Each object fills its reference with random bytes of its own when made; makeExternalForm hands
  // out those same bytes on each call.
  EXPECT_NE(form, Authorization::create()->makeExternalForm());
}

TEST(AuthorizationTest, TheTestSwitchSelectsTheScriptedAuthority) {
  struct Case {
    const char* answer;
    Status status;
  };
  for (const Case& c : {Case{"allow", kSuccess}, Case{"deny", kDenied}, Case{"cancel", kCanceled},
                        Case{"error", kInternal}, Case{"-7", -7}}) {
    // A new platform for each answer: the service is one per platform, so a shared one would keep
    // the first answer.
    TestPlatform tp;
    tp.setSetting("authorization.testing.answer", c.answer);
    EXPECT_EQ(AuthorizationService::shared().check(currentProcessSubject(), "mendrel.install", false),
              c.status)
        << c.answer;
  }
  EXPECT_EQ(ScriptedAuthorizationService::parseAnswer("maybe"), std::nullopt);
  EXPECT_EQ(ScriptedAuthorizationService::parseAnswer(""), std::nullopt);
}

TEST(AuthorizationTest, AProcessThatIsGoneHasNoSubject) {
  // 0x7ffffff0 is 2147483632, above the largest pid Linux hands out (4194304), so no process can
  // have it.
  EXPECT_EQ(processSubject(0x7ffffff0, 0), std::nullopt);
}

}  // namespace
}  // namespace platform::authorization
