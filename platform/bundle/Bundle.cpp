#include "platform/bundle/Bundle.h"

#include "platform/log/Log.h"

namespace platform::bundle {

std::shared_ptr<Bundle> Bundle::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return nullptr;
  return std::make_shared<Bundle>(path);
}

Bundle::Bundle(std::filesystem::path location) : location_(std::move(location)) {}

std::optional<plist::Dictionary> Bundle::infoDictionary() const {
  std::call_once(infoOnce_, [this] {
    std::filesystem::path file = location_ / "Info.plist";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    Expected<plist::Value> value = plist::readFile(file);
    if (!value) {
      log::defaultLog().log(log::Level::Error, "Cannot read %{public}s: %{public}s",
                            {file.string(), value.error().localizedDescription});
      return;
    }
    if (const plist::Dictionary* dict = value->dictionary()) info_ = *dict;
  });
  return info_;
}

std::optional<std::string> Bundle::identifier() const {
  std::optional<plist::Dictionary> info = infoDictionary();
  if (!info) return std::nullopt;
  auto it = info->find("JbBundleIdentifier");
  if (it == info->end() || it->second.string() == nullptr) return std::nullopt;
  return *it->second.string();
}

}  // namespace platform::bundle
