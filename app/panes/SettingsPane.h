#pragma once
// The PreferencePane adapter over the settings object that a hosted extension hands
// back. Every message it forwards is optional for the extension: it is sent only when
// the object responds to it, and dropped silently otherwise. What is not forwarded the
// adapter answers itself: it may always be left (shouldUnselect replies true at once);
// it never completes a reload or a will-select, which no one asks of it.

#include <memory>

#include "app/panes/PreferencePane.h"

namespace mendrel {

class SettingsPane final : public PreferencePane {
 public:
  explicit SettingsPane(std::shared_ptr<Settings::SettingsPrivateProtocol> settingsObject)
      : settingsObject(std::move(settingsObject)) {}

  const std::shared_ptr<Settings::SettingsPrivateProtocol> settingsObject;

  void willResignActive() override {}
  void willUnselect() override {}
  void didUnselect() override {}
  void reloadMainView(Completion completion) override {}
  void popNavigationStack() override;
  void willSelect(Completion completion) override {}
  void shouldUnselect(std::function<void(bool)> reply) override { reply(true); }
  void revealElement(const std::string& forKey) override;
  void handleOpenParameter(const Settings::VEDescCodable& veDesc) override;
  void openDocument(const std::string& url) override;
  void setNavigation(const Settings::SettingsNavigationPath& path) override;
  void undoLast() override;

 private:
  bool respondsTo(Settings::SettingsPrivateProtocol::Message m) const {
    return settingsObject && settingsObject->respondsTo(m);
  }
};

}  // namespace mendrel
