#pragma once
// The toolkit's search field, as a headless model: its text, presentation settings, a
// formatter that may refuse edits, a delegate that hears edits and editing commands,
// and first-responder handling.
//
// Editing. `insertText` types one character (code point) at a time, as keystrokes do:
// the field first becomes its window's first responder when it is in a window and is
// not yet; a character that the formatter refuses is dropped, and the rest of the text
// with it (the keystrokes after a refused one are refused too); every accepted
// character changes `stringValue` and posts "controlTextDidChange" to the delegate.
// `doCommand` offers a command selector ("moveDown:", "insertNewline:", ...) to the
// delegate first; unless the delegate consumes it, the field carries out the one it
// knows itself, "deleteBackward:" (removing the last character and posting the change).
// Resigning first responder posts "controlTextDidEndEditing". `setStringValue` sets
// the text from code, without the formatter or notifications.
//
// Fonts by control size: the system font sizes are mini 9, small 11, regular 13 and
// large 15 points.
//
// The delegate is held weakly. Main thread only.

#include <memory>
#include <string>

#include "platform/ui/KwView.h"
#include "platform/ui/StyledText.h"

namespace platform::ui {

enum class ControlSize { mini, small, regular, large };

struct KwFont {
  double pointSize = 13;
  FontWeight weight = FontWeight::Regular;

  static KwFont systemFont(double size, FontWeight weight = FontWeight::Regular) { return {size, weight}; }
  static double systemFontSize(ControlSize size);
  bool operator==(const KwFont&) const = default;
};

// Decides whether a partly typed text may stand.
class KwFormatter {
 public:
  virtual ~KwFormatter() = default;
  virtual bool isPartialStringValid(const std::string& partial) const = 0;
};

// Refuses texts of more than `maximumLength` characters (code points).
class KwMaximumLengthFormatter final : public KwFormatter {
 public:
  explicit KwMaximumLengthFormatter(size_t maximumLength) : maximumLength_(maximumLength) {}
  size_t maximumLength() const { return maximumLength_; }
  bool isPartialStringValid(const std::string& partial) const override;

 private:
  size_t maximumLength_;
};

class KwSearchField;

struct KwNotification {
  std::string name;  // "controlTextDidChange", "controlTextDidEndEditing"
  KwView* object = nullptr;
};

class KwSearchFieldDelegate {
 public:
  virtual ~KwSearchFieldDelegate() = default;
  virtual void controlTextDidChange(const KwNotification& notification) {}
  virtual void controlTextDidEndEditing(const KwNotification& notification) {}
  // Answers whether the command was consumed.
  virtual bool doCommandBySelector(KwSearchField& control, const std::string& selector) { return false; }
};

enum class TextAlignment { natural, left, center, right };
enum class BezelStyle { square, rounded };
enum class LineBreakMode { wordWrapping, clipping, truncatingTail };

class KwSearchField : public KwView {
 public:
  using KwView::KwView;

  const std::string& stringValue() const { return stringValue_; }
  void setStringValue(std::string value) { stringValue_ = std::move(value); }

  std::shared_ptr<KwSearchFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KwSearchFieldDelegate> delegate) { delegate_ = std::move(delegate); }

  std::shared_ptr<const KwFormatter> formatter;
  TextAlignment alignment = TextAlignment::natural;
  BezelStyle bezelStyle = BezelStyle::square;
  LineBreakMode lineBreakMode = LineBreakMode::truncatingTail;
  bool isScrollable = false;
  KwFont font;
  ControlSize controlSize = ControlSize::regular;

  // Answers whether every character was accepted.
  bool insertText(const std::string& text);
  // Answers whether the delegate consumed the command.
  bool doCommand(const std::string& selector);

  // Whether the field is its window's first responder.
  bool isEditing() const;

  bool acceptsFirstResponder() const override { return true; }
  bool resignFirstResponder() override;
  // A click focuses the field.
  void mouseDown(const KwEvent& event) override;

 private:
  void post(const char* name);

  std::string stringValue_;
  std::weak_ptr<KwSearchFieldDelegate> delegate_;
};

}  // namespace platform::ui
