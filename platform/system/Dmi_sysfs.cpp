/*
 * Reads the product name from sysfs and reduces it to one trimmed line, treating an unreadable
 * file and a blank line alike.
 */
#include <string_view>

#include "platform/core/Platform.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"
#include "platform/system/Dmi.h"

namespace platform::system {

std::optional<std::string> dmiProductName() {
  // A sysfs attribute is one page at most.
  constexpr uint64_t kMaxAttributeBytes = 4096;
  std::string text;
  if (files::readFile(Platform::current().paths().resolve("/sys/class/dmi/id/product_name"),
                      kMaxAttributeBytes, text))
    return std::nullopt;
  // Without a newline find gives npos and the whole text is kept; "X1 \r\n" becomes "X1".
  std::string_view line = files::trimEnd(std::string_view(text).substr(0, text.find('\n')), " \r");
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace platform::system
