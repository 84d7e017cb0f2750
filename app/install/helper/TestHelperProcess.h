#pragma once
// For tests: the helper's test build (build/bin/testing/qxinstallhelper) as a process of
// the test's platform, with the scripted authority that `answer` names. Its standard
// error (its log) goes to "helper.err" in the test's temp dir. Set the switches and
// settings it is to see before making one.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/install/helper/InstallHelperProtocol.h"
#include "platform/ipc/Service.h"
#include "platform/testing/TestPlatform.h"

namespace mendrel::installhelper::testing {

class TestHelperProcess {
 public:
  TestHelperProcess(platform::testing::TestPlatform& tp, const std::string& answer) : tp_(tp) {
    tp.setSetting("authorization.testing.answer", answer);
    platform::testing::SpawnOptions options;
    options.stderrPath = logPath();
    pid_ = platform::testing::spawnProcess(tp, platform::testing::binDir() / "testing/qxinstallhelper", {},
                                           options);
    for (int i = 0; i < 1000; ++i) {
      if (auto c = platform::ipc::ServiceConnection::connect(kServiceName)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the helper does not listen";
  }
  ~TestHelperProcess() {
    ::kill(pid_, SIGTERM);
    platform::testing::waitChild(pid_);
  }
  TestHelperProcess(const TestHelperProcess&) = delete;
  TestHelperProcess& operator=(const TestHelperProcess&) = delete;

  std::filesystem::path logPath() const { return tp_.tempDir() / "helper.err"; }
  std::string log() const {
    std::ifstream in(logPath());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  platform::testing::TestPlatform& tp_;
  int pid_ = -1;
};

}  // namespace mendrel::installhelper::testing
