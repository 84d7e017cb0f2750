/*
 * Stores the implementation in the current Platform and looks it up there on each call, keeping no
 * global of its own.
 */
#include "Tessaly/SuggestionsCenter.h"

#include "platform/core/Platform.h"

namespace mendrel {

void SuggestionsCenter::install(std::shared_ptr<SuggestionsCenter> center) {
  platform::Platform::current().provide<SuggestionsCenter>(std::move(center));
}

SuggestionsCenter& suggestionsCenter() { return *platform::Platform::current().installed<SuggestionsCenter>("suggestionsCenter()"); }

}  // namespace mendrel
