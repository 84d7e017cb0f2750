/*
 * Installs small extension bundles in a test platform's file tree and checks what a lookup by
 * extension point returns. Bundles come from writeExtension or from hand-written Info.plist files,
 * the query hands its identities to a callback, and ids reduces them to bundle identifiers for
 * comparison. With the default TestPlatform the answer arrives while the test runs runUntilIdle,
 * so results are read after that call; the threaded test awaits the answer instead. The record
 * test leaves the query out and builds records straight from bundle directories, checking the
 * error code of each failure.
 */
#include "platform/extensions/ExtensionRegistry.h"

#include <gtest/gtest.h>

#include "platform/extensions/SettingsExtension.h"
#include "platform/runtime/Task.h"
#include "platform/testing/TestPlatform.h"

namespace {

namespace fs = std::filesystem;
using platform::extensions::ExtensionRegistry;
using platform::extensions::YpExtensionIdentity;
using platform::extensions::YpExtensionRecord;
using platform::extensions::YpQuery;
using platform::extensions::YpQueryController;
using platform::plist::Dictionary;
using platform::plist::Value;
using platform::testing::TestPlatform;

constexpr const char* kPoint = Settings::SettingsExtension::UIExtensionPointIdentifier;

// Copies the serialized bytes into a string, so that built plists go to writeFile the same way as
// the hand-written broken one.
std::string xml(const Value& value) {
  auto bytes = platform::plist::serialize(value, platform::plist::Format::XML);
  return std::string(bytes->begin(), bytes->end());
}

// A bundle here is just a directory holding an Info.plist. The record test reads "Terms" back
// through SettingsExtension::attribute, so the two must change together.
void writeExtension(TestPlatform& tp, const std::string& path, const std::string& id,
                    const std::string& point = kPoint) {
  tp.writeFile(
      path + "/Info.plist",
      xml(Dictionary{{"JbBundleIdentifier", id},
                     {"ExtensionAttributes", Dictionary{{"ExtensionPointIdentifier", point},
                                                        {"SettingsExtensionAttributes",
                                                         Dictionary{{"searchTermsFileName", "Terms"}}}}}}));
}

// Keeps the order of the input, so comparing the result checks the order of the answer as well as
// its content.
std::vector<std::string> ids(const std::vector<YpExtensionIdentity>& identities) {
  std::vector<std::string> out;
  for (const auto& identity : identities) out.push_back(identity.bundleIdentifier());
  return out;
}

// rfind with position 0 can match at the start of the message and nowhere else, which makes it a
// starts-with test.
size_t countStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return size_t(std::count_if(messages.begin(), messages.end(),
                              [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

TEST(ExtensionRegistryTest, ListsThePointsExtensionsInAStableOrderAndSkipsBadBundles) {
  TestPlatform tp;
  const std::string sys = "/System/Library/Addonry/Extensions/";
  const std::string local = "/Library/Addonry/Extensions/";
  // Beta is written before Alpha but expected after it, so the order of creation must not show in
  // the answer.
  writeExtension(tp, sys + "Beta.appex", "com.example.beta");
  writeExtension(tp, sys + "Alpha.appex", "com.example.alpha");
  // Aardvark sorts before Alpha by file name yet is expected last: the rank of the directory
  // counts before the name within it.
  writeExtension(tp, local + "Aardvark.appex", "com.example.local");
  // The application's own extensions come first.
  writeExtension(tp, "/System/Applications/Corvane.app/Contents/PlugIns/Zed.appex", "com.example.app-own");
  // Shares its identifier with Alpha.appex. The system directory ranks first, so that bundle stays
  // and this one is logged as skipped.
  writeExtension(tp, local + "Copy.appex", "com.example.alpha");  // already installed
  // A good bundle for another point: absent from the kPoint answer without a log message, and
  // found by the second query.
  writeExtension(tp, sys + "Other.appex", "com.example.other", "com.example.other-point");
  writeExtension(tp, sys + "Folder", "com.example.folder");  // not an extension folder
  writeExtension(tp, sys + ".Hidden.appex", "com.example.hidden");
  // From here on each bundle is bad in its own way, and each must be named by exactly one log
  // message.
  fs::create_directories(tp.paths().resolve(sys + "NoInfo.appex"));
  tp.writeFile(sys + "File.appex", "not a directory");
  tp.writeFile(sys + "Broken.appex/Info.plist", "<plist><dict><key>");
  tp.writeFile(sys + "NoID.appex/Info.plist",
               xml(Dictionary{{"ExtensionAttributes", Dictionary{{"ExtensionPointIdentifier", kPoint}}}}));
  tp.writeFile(sys + "NoPoint.appex/Info.plist", xml(Dictionary{{"JbBundleIdentifier", "com.example.nopoint"},
                                                                {"ExtensionAttributes", Dictionary{}}}));
  // The key is present but holds a number, so a check for presence alone would let this bundle
  // through.
  tp.writeFile(sys + "PointIsANumber.appex/Info.plist",
               xml(Dictionary{{"JbBundleIdentifier", "com.example.number"},
                              {"ExtensionAttributes", Dictionary{{"ExtensionPointIdentifier", 3}}}}));
  tp.writeFile(sys + "AttributesAreText.appex/Info.plist",
               xml(Dictionary{{"JbBundleIdentifier", "com.example.text"}, {"ExtensionAttributes", "x"}}));

  int calls = 0;
  std::vector<YpExtensionIdentity> found;
  YpQueryController::execute(YpQuery{kPoint}, [&](std::vector<YpExtensionIdentity> list) {
    ++calls;
    found = std::move(list);
  });
  EXPECT_EQ(calls, 0);  // answered on the registry's queue, not inside execute
  tp.runtime().runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ids(found), (std::vector<std::string>{"com.example.app-own", "com.example.alpha",
                                                  "com.example.beta", "com.example.local"}));
  // Index 1 is com.example.alpha. Its location shows that the system bundle was kept and not
  // Copy.appex.
  EXPECT_EQ(found[1].record().location(), tp.paths().resolve(sys + "Alpha.appex"));
  EXPECT_EQ(found[1].record().extensionPointIdentifier(), kPoint);
  ASSERT_TRUE(found[1].record().bundle());
  EXPECT_TRUE(found[1].record().attributes().count("SettingsExtensionAttributes"));

  // Copied before the second query runs, so whatever that query logs cannot change the counts.
  auto messages = tp.log().messages();
  // Eight in total and one for each of the eight names below leave no room for a message about
  // Other, Folder or .Hidden.
  EXPECT_EQ(countStartingWith(messages, "Skipping extension bundle "), 8u);
  for (std::string bad : {local + "Copy", sys + "NoInfo", sys + "File", sys + "Broken", sys + "NoID",
                          sys + "NoPoint", sys + "PointIsANumber", sys + "AttributesAreText"}) {
    std::string prefix = "Skipping extension bundle " + tp.paths().resolve(bad + ".appex").string() + ":";
    EXPECT_EQ(countStartingWith(messages, prefix), 1u) << bad;
  }

  // Another point's query finds only its own extension.
  std::vector<YpExtensionIdentity> other;
  YpQueryController::execute(YpQuery{"com.example.other-point"},
                             [&](std::vector<YpExtensionIdentity> list) { other = std::move(list); });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(ids(other), (std::vector<std::string>{"com.example.other"}));
}

TEST(ExtensionRegistryTest, AnEmptySystemAnswersOnceWithNoExtensions) {
  TestPlatform tp;
  int calls = 0;
  // Starts with one placeholder identity, so the list can be empty at the end only if the callback
  // replaced it.
  std::vector<YpExtensionIdentity> found{YpExtensionIdentity(nullptr)};
  YpQueryController::execute(YpQuery{kPoint}, [&](std::vector<YpExtensionIdentity> list) {
    ++calls;
    found = std::move(list);
  });
  tp.runtime().runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(found.empty());
}

TEST(ExtensionRegistryTest, AwaitedThroughAContinuationOnTheThreadedRuntime) {
  TestPlatform tp({.threadedRuntime = true});
  writeExtension(tp, "/System/Library/Addonry/Extensions/One.appex", "com.example.one");
  // The lambda captures nothing, so the coroutine does not depend on the lifetime of a closure.
  auto query = []() -> platform::runtime::Task<std::vector<std::string>> {
    auto found = co_await platform::runtime::withContinuation<std::vector<YpExtensionIdentity>>(
        [](platform::runtime::Continuation<std::vector<YpExtensionIdentity>> c) {
          // The callback holds its own copy of the continuation; without mutable that copy would
          // be const inside the lambda.
          YpQueryController::execute(YpQuery{kPoint}, [c](std::vector<YpExtensionIdentity> list) mutable {
            c.resume(std::move(list));
          });
        });
    co_return ids(found);
  };
  // Blocks the test thread until the coroutine returns. No runUntilIdle is needed, as the threaded
  // runtime does the work on its own.
  EXPECT_EQ(platform::runtime::syncWait(query()), (std::vector<std::string>{"com.example.one"}));
}

TEST(ExtensionRecordTest, ForABundleLocation) {
  TestPlatform tp;
  writeExtension(tp, "/Users/dev/Work.appex", "com.example.work");
  tp.writeFile("/Users/dev/NoPoint.appex/Info.plist",
               xml(Dictionary{{"JbBundleIdentifier", "com.example.nopoint"}}));
  // Lacks both the identifier and the point. The expected code is kNoIdentifier, so the identifier
  // has to be checked first.
  tp.writeFile("/Users/dev/NoID.appex/Info.plist", xml(Dictionary{}));

  // This directory is not one that the listing tests search: a record can be made from a bundle
  // anywhere.
  auto record = YpExtensionRecord::forBundle(tp.paths().resolve("/Users/dev/Work.appex"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->bundleIdentifier(), "com.example.work");
  EXPECT_EQ((*record)->extensionPointIdentifier(), kPoint);
  EXPECT_EQ(Settings::SettingsExtension(YpExtensionIdentity(*record))
                .attribute<std::string>(Settings::SettingsExtension::SettingsAttributes::searchTermsFileName),
            "Terms");

  struct Case {
    const char* path;
    int64_t code;
  } failures[] = {
      {"/Users/dev/Missing.appex", platform::extensions::kNoBundle},
      {"/Users/dev/NoID.appex", platform::extensions::kNoIdentifier},
      {"/Users/dev/NoPoint.appex", platform::extensions::kNoExtensionPoint},
  };
  for (const Case& c : failures) {
    auto failed = YpExtensionRecord::forBundle(tp.paths().resolve(c.path));
    // ASSERT rather than EXPECT, because the lines below read error(), which a successful result
    // does not have.
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().domain, platform::extensions::kErrorDomain);
    EXPECT_EQ(failed.error().code, c.code) << c.path;
  }
}

}  // namespace
