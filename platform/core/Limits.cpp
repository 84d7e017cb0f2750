/*
 * Starts from the struct's defaults and lets one helper overwrite each field in place, so a
 * missing or malformed setting leaves that field's default standing.
 */
#include "platform/core/Limits.h"

#include <charconv>
#include <string>

#include "platform/core/Platform.h"

namespace platform {
namespace {

void applySetting(const Platform& p, const char* name, uint64_t& value) {
  std::optional<std::string> text = p.setting(std::string("limits.") + name);
  if (!text) return;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be one number: "64k" stops at "k", "-1" and an empty text do not parse,
  // and a number over 64 bits is out of range.
  if (ec == std::errc() && end == text->data() + text->size() && v > 0) value = v;
}

}  // namespace

Limits limits() {
  Limits l;
  if (!Platform::isInstalled()) return l;
  const Platform& p = Platform::current();
  applySetting(p, "propertyListBytes", l.propertyListBytes);
  applySetting(p, "propertyListExpandedBytes", l.propertyListExpandedBytes);
  applySetting(p, "searchTermsBytes", l.searchTermsBytes);
  applySetting(p, "searchItemsPerExtension", l.searchItemsPerExtension);
  applySetting(p, "imageBytes", l.imageBytes);
  applySetting(p, "configurationBytes", l.configurationBytes);
  return l;
}

}  // namespace platform
