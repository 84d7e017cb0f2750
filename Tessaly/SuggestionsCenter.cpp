#include "Tessaly/SuggestionsCenter.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/Platform.h"

namespace mendrel {

namespace {

struct Installed {
  std::shared_ptr<SuggestionsCenter> center;
};

Installed& slot() {
  return *platform::Platform::current().shared<Installed>([] { return new Installed(); });
}

}  // namespace

void SuggestionsCenter::install(std::shared_ptr<SuggestionsCenter> center) { slot().center = std::move(center); }

SuggestionsCenter& suggestionsCenter() {
  auto& center = slot().center;
  if (!center) {
    std::fputs(
        "suggestionsCenter(): no suggestions centre is installed in this Platform; the window side's "
        "composition root (WindowSide::install) installs it\n",
        stderr);
    std::abort();
  }
  return *center;
}

}  // namespace mendrel
