#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/search/QxSearchableIndex.h"
#include "platform/testing/TestPlatform.h"

namespace {

using namespace platform;
using platform::testing::TestPlatform;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

ToolRun qxfind(TestPlatform& tp, std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::string exe = (platform::testing::binDir() / "qxfind").string();
  int pid = platform::testing::forkChild(tp, [&] {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return 127;
  });
  ::close(out[1]);
  ::close(err[1]);
  ToolRun r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  r.status = platform::testing::waitChild(pid);
  return r;
}

search::QxSearchableItem item(std::string uid, std::string domain, std::string title) {
  search::QxSearchableItemAttributeSet a("com.velmora.mendrel.prefpane");
  a.title = search::QxLocalizedString({{"en", title}});
  return search::QxSearchableItem(std::move(uid), std::move(domain), std::move(a));
}

void put(TestPlatform& tp, const std::string& indexName, std::vector<search::QxSearchableItem> items) {
  search::QxSearchableIndex index(indexName);
  bool done = false;
  index.indexSearchableItems(std::move(items), [&](OptionalError e) {
    EXPECT_FALSE(e);
    done = true;
  });
  tp.runtime().runUntilIdle();
  ASSERT_TRUE(done);
}

TEST(Qxfind, PrintsTheHitsOfAnApplicationsIndexes) {
  TestPlatform tp;
  put(tp, "QxSearchableIndexExtension", {item("com.x*title", "com.x.title", "Display\tSettings")});
  put(tp, "com.velmora.settings", {item("com.y*title", "com.y.title", "Dock")});
  tp.setSetting("app.identifier", "com.other.app");
  put(tp, "com.velmora.settings", {item("other", "other", "Different app")});

  ToolRun r = qxfind(tp, {"--app", "com.velmora.mendrel", R"(title == "d*"cd)"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "com.x*title\tcom.x.title\tDisplay Settings\ncom.y*title\tcom.y.title\tDock\n");

  // Without --app the platform setting names the application.
  r = qxfind(tp, {R"(title == "d*"cd)"});
  EXPECT_EQ(r.out, "other\tother\tDifferent app\n");
}

TEST(Qxfind, RefusesABadQuery) {
  TestPlatform tp;
  ToolRun r = qxfind(tp, {R"(title == "unterminated)"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Unterminated quoted value"), std::string::npos) << r.err;
  EXPECT_EQ(qxfind(tp, {}).status, 2);
}

}  // namespace
