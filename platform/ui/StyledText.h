#pragma once
// Styled text for labels: a list of segments, each a run of text with its attributes,
// or a symbol image named by `symbolName` (its text stays empty). Concatenation appends
// segments; neighbouring text runs with equal attributes merge into one, so equal
// content compares equal however it was put together. A value type.

#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class FontWeight { Regular, Medium, Semibold, Bold };

struct TextAttributes {
  std::optional<FontWeight> weight;
  std::optional<std::string> colorName;   // a named colour of the UI, e.g. "secondaryLabel"
  std::optional<std::string> symbolName;  // set: the segment shows this symbol
  bool operator==(const TextAttributes&) const = default;
};

struct TextSegment {
  std::string text;
  TextAttributes attributes;
  bool operator==(const TextSegment&) const = default;
};

class StyledText {
 public:
  StyledText() = default;
  explicit StyledText(std::string text, TextAttributes attributes = {});
  static StyledText symbol(std::string symbolName, TextAttributes attributes = {});

  const std::vector<TextSegment>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }
  // The text of every segment, in order (symbols contribute nothing).
  std::string plainText() const;

  StyledText& operator+=(const StyledText& other);
  friend StyledText operator+(StyledText a, const StyledText& b) { return a += b; }
  bool operator==(const StyledText&) const = default;

 private:
  void append(const TextSegment& segment);
  std::vector<TextSegment> segments_;
};

}  // namespace platform::ui
