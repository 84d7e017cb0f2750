#pragma once
// The knobs of the scriptable test pane (libqxtestpane.so) for tests: reached by dlopen
// of the very file the loader loads, so both talk to the same copy of the pane's code.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

struct TestPaneKnobs {
  explicit TestPaneKnobs(const std::filesystem::path& object) {
    void* h = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << ::dlerror();
    reset = reinterpret_cast<void (*)()>(::dlsym(h, "qx_test_pane_reset"));
    set = reinterpret_cast<void (*)(const char*, int64_t)>(::dlsym(h, "qx_test_pane_set"));
    count = reinterpret_cast<int64_t (*)(const char*)>(::dlsym(h, "qx_test_pane_count"));
    answerHeld = reinterpret_cast<void (*)(int64_t)>(::dlsym(h, "qx_test_pane_answer_held"));
    finishUnselect = reinterpret_cast<void (*)(int)>(::dlsym(h, "qx_test_pane_finish_unselect"));
    reset();
  }
  void (*reset)();
  void (*set)(const char*, int64_t);
  int64_t (*count)(const char*);
  void (*answerHeld)(int64_t);
  void (*finishUnselect)(int);
};
