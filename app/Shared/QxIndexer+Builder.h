#pragma once
// Building an extension's search items ahead of its turn, on another thread.
//
// QxIndexer::searchableItem describes an item with its pane's titles, which it finds in
// a title cache that the pane's title item filled. The General pane's members are also
// described with the General pane's titles, so their items depend on another pane's
// items. The items of every other extension depend on nothing but the extension: they
// can be built on any thread and in any order, as long as each extension's own items
// are built in their order (`canBuildAhead`).
//
// One thing such a build must not do early: ask whether the pane is a General-pane
// member, since the first question in a Platform builds the shared list (reading feature
// gates, which may log). While a BuildAheadScope lives on a thread, the builder takes
// "no" for an answer without asking and calls `asked` where it would have asked; the
// caller asks in the build's turn, at the same point.
//
// Threading: a scope belongs to the thread that made it and ends on it; scopes nest.

#include <functional>
#include <string_view>

namespace mendrel {

// False for the General pane and the extensions it may gather.
bool canBuildAhead(std::string_view extensionIdentifier);

class BuildAheadScope {
 public:
  explicit BuildAheadScope(std::function<void()> asked);
  ~BuildAheadScope();
  BuildAheadScope(const BuildAheadScope&) = delete;
  BuildAheadScope& operator=(const BuildAheadScope&) = delete;

  // The innermost scope of this thread, or null.
  static BuildAheadScope* current();
  void asked() const {
    if (asked_) asked_();
  }

 private:
  BuildAheadScope* previous_;
  std::function<void()> asked_;
};

}  // namespace mendrel
