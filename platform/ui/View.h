#pragma once
// Values of the UI layer that the window-side model holds without drawing them.
//
// `View` is an opaque view handle: the window layer (the application shell) knows what
// a view is; the model only keeps, passes and drops handles. A view that a pane's own
// code made is a `ForeignView` around the pane's handle.
//
// `Text` is a display text of the declarative UI: either a verbatim string, shown as it
// stands, or a localization key with arguments that the shell looks up in the
// application's string table when it shows the text. Two texts are equal when they are
// of the same kind with equal contents.
//
// Value types and handles may be used from any thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui {

class View {
 public:
  virtual ~View() = default;
};

class ForeignView final : public View {
 public:
  explicit ForeignView(void* handle) : handle_(handle) {}
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

class Text {
 public:
  enum class Kind { Verbatim, Localized };

  Text() = default;  // the empty verbatim text
  static Text verbatim(std::string text) { return Text(Kind::Verbatim, std::move(text), {}); }
  // `key` may hold "%@" placeholders that the arguments fill in order.
  static Text localized(std::string key, std::vector<std::string> arguments = {}) {
    return Text(Kind::Localized, std::move(key), std::move(arguments));
  }

  Kind kind() const { return kind_; }
  // The verbatim string, or the localization key.
  const std::string& string() const { return string_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  bool operator==(const Text&) const = default;

 private:
  Text(Kind kind, std::string string, std::vector<std::string> arguments)
      : kind_(kind), string_(std::move(string)), arguments_(std::move(arguments)) {}

  Kind kind_ = Kind::Verbatim;
  std::string string_;
  std::vector<std::string> arguments_;
};

}  // namespace platform::ui
