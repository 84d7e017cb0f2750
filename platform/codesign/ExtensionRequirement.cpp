/*
 * Gets the extension's code requirement as bytes from hex text held in one of two places. A file
 * is looked for first, and the platform setting counts only when that file is not found. Both
 * texts pass through one decoder, and nullopt means either that nothing is configured or that what
 * is configured is unusable; only the error log tells these apart.
 */
#include "platform/codesign/CodeSign.h"
#include "platform/core/Limits.h"
#include "platform/core/Platform.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"
#include "platform/log/Log.h"

namespace platform::codesign {
namespace {

std::optional<std::vector<uint8_t>> decodeConfigured(const std::string& text, const std::string& source) {
  std::optional<std::vector<uint8_t>> bytes = hexDecode(files::trim(text, " \t\r\n"));
  if (!bytes) log::defaultLog().log(log::Level::Error, "Code requirement in %{public}s is not hex", {source});
  return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> extensionRequirementData() {
  Platform& platform = Platform::current();
  std::filesystem::path file = platform.paths().resolve(kExtensionRequirementPath);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::string text;
    // A true result is an error. It ends the search, so the setting never stands in for an
    // unreadable file.
    if (files::readFile(file, limits().configurationBytes, text)) {
      log::defaultLog().log(log::Level::Error, "Cannot read the code requirement %{public}s",
                            {file.string()});
      return std::nullopt;
    }
    return decodeConfigured(text, file.string());
  }
  if (std::optional<std::string> setting = platform.setting(kExtensionRequirementSetting))
    return decodeConfigured(*setting, std::string("the setting ") + kExtensionRequirementSetting);
  return std::nullopt;
}

}  // namespace platform::codesign
