/*
 * Builds a list of segments in which text runs go through one append step that drops empty ones
 * and joins equal neighbours; symbols are stored whole.
 */
#include "platform/ui/StyledText.h"

namespace platform::ui {

StyledText::StyledText(std::string text, TextAttributes attributes) {
  append(TextSegment{std::move(text), std::move(attributes)});
}

StyledText StyledText::symbol(std::string symbolName, TextAttributes attributes) {
  attributes.symbolName = std::move(symbolName);
  StyledText t;
  t.segments_.push_back(TextSegment{{}, std::move(attributes)});
  return t;
}

std::string StyledText::plainText() const {
  std::string out;
  for (const auto& s : segments_) out += s.text;
  return out;
}

StyledText& StyledText::operator+=(const StyledText& other) {
  // Copy first: `other` may be *this.
  std::vector<TextSegment> add = other.segments_;
  for (const auto& s : add) append(s);
  return *this;
}

void StyledText::append(const TextSegment& segment) {
  bool isText = !segment.attributes.symbolName;
  if (isText && segment.text.empty()) return;
  // Two text runs "ab" and "c" with equal attributes become one segment "abc". A symbol on either
  // side prevents joining, so two equal symbols stay two segments.
  if (isText && !segments_.empty() && !segments_.back().attributes.symbolName &&
      segments_.back().attributes == segment.attributes) {
    segments_.back().text += segment.text;
    return;
  }
  segments_.push_back(segment);
}

}  // namespace platform::ui
