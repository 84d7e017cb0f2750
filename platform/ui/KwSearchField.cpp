/*
 * Edits the text of a search field and reports changes to its delegate. Typed text enters one
 * UTF-8 sequence at a time, each checked by the formatter, and commands go to the delegate before
 * the field acts on them. Editing means being the window's first responder, so a field without a
 * window can hold text but is never editing.
 */
#include "platform/ui/KwSearchField.h"

#include "platform/ui/KwWindow.h"

namespace platform::ui {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
size_t codePoints(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

double KwFont::systemFontSize(ControlSize size) {
  switch (size) {
    case ControlSize::mini: return 9;
    case ControlSize::small: return 11;
    case ControlSize::regular: return 13;
    case ControlSize::large: return 15;
  }
  return 13;
}

bool KwMaximumLengthFormatter::isPartialStringValid(const std::string& partial) const {
  return codePoints(partial) <= maximumLength_;
}

bool KwSearchField::isEditing() const {
  auto w = window();
  return w && w->firstResponder().get() == this;
}

bool KwSearchField::insertText(const std::string& text) {
  if (auto w = window(); w && !isEditing()) w->makeFirstResponder(shared_from_this());
  for (size_t i = 0; i < text.size();) {
    // A sequence cut off at the end of the text is taken as far as it goes.
    size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string candidate = stringValue_ + text.substr(i, n);
    // What was accepted before stays: with a maximum of 3, inserting "cd" after "ab" leaves "abc"
    // and returns false.
    if (formatter && !formatter->isPartialStringValid(candidate)) return false;
    stringValue_ = std::move(candidate);
    post("controlTextDidChange");
    i += n;
  }
  return true;
}

bool KwSearchField::doCommand(const std::string& selector) {
  if (auto d = delegate(); d && d->doCommandBySelector(*this, selector)) return true;
  if (selector == "deleteBackward:" && !stringValue_.empty()) {
    size_t end = stringValue_.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(stringValue_[end]) & 0xC0) == 0x80) --end;
    // `end` has stepped back over continuation bytes to the lead byte, so a whole code point goes.
    stringValue_.erase(end);
    post("controlTextDidChange");
  }
  // True is only for a command the delegate handled; a deletion done here also returns false.
  return false;
}

bool KwSearchField::resignFirstResponder() {
  post("controlTextDidEndEditing");
  return true;
}

void KwSearchField::mouseDown(const KwEvent&) {
  if (auto w = window()) w->makeFirstResponder(shared_from_this());
}

void KwSearchField::post(const char* name) {
  if (auto d = delegate()) {
    KwNotification note{name, this};
    if (note.name == "controlTextDidChange") d->controlTextDidChange(note);
    else d->controlTextDidEndEditing(note);
  }
}

}  // namespace platform::ui
