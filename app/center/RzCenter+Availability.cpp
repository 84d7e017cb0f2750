#include "app/center/RzCenter.h"

#include <nlohmann/json.hpp>
#include "app/Shared/AppLog.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

void RzCenter::process(const nlohmann::json& request) {
  // The request is an extension's: quoted within bounds, as private data.
  const std::string text = Settings::excerpt(request);
  auto drop = [&](const std::string& why) {
    appLogPrivate("Dropping request " + text + " (" + why + ")", LogLevel::Error);
  };
  if (!request.is_object() || !request.contains("settings_identifier") ||
      !request["settings_identifier"].is_string()) {
    drop("missing `settings_identifier`");
    return;
  }
  std::string id = request["settings_identifier"].get<std::string>();
  auto it = rzBundleMap.find(id);
  if (it == rzBundleMap.end()) {
    drop("can not find " + id);
    return;
  }
  if (!request.contains("enabled_state") || !request["enabled_state"].is_boolean()) {
    drop("missing `enabled_state`");
    return;
  }
  BundlePtr pane = it->second;
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
    return std::nullopt;
  };
  if (request["enabled_state"].get<bool>()) {
    rzDisabledBundleMap.erase(id);
    pane->isDisabled.set(false);
    pane->disabledLabel.set(std::nullopt);
    pane->disabledSubLabel.set(std::nullopt);
  } else {
    rzDisabledBundleMap[id] = pane;
    pane->isDisabled.set(true);
    pane->disabledLabel.set(textOf("body_title"));
    pane->disabledSubLabel.set(textOf("body_subtitle"));
  }
}

// Managed availability joins this: a profile change that names the application's domain
// re-applies the managed lists.
void RzCenter::profilePreferencesChanged(const platform::notify::NotificationCenter::Notification&) {}

void RzCenter::prefPaneAvailabilityChanged(const platform::notify::NotificationCenter::Notification& notification,
                                           bool available) {
  auto value = notification.userInfo.find("bundle-id");
  if (value == notification.userInfo.end()) return;
  const std::string* text = std::any_cast<std::string>(&value->second);
  if (text == nullptr) return;
  // Delivered on the posting thread: the registry is touched on the main actor only.
  std::weak_ptr<RzCenter> weak = weak_from_this();
  platform::runtime::mainExecutor().post([weak, identifier = *text, available] {
    auto self = weak.lock();
    if (!self) return;
    if (!available) {
      self->setPaneEnabled(identifier, false);
      return;
    }
    if (auto registered = self->rzBundleMap.find(identifier); registered != self->rzBundleMap.end())
      self->setPaneShown(registered->second, true);
  });
}

}  // namespace mendrel
