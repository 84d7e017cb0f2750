/*
 * Holds the behaviour that pane entries share. The pane object sits behind a mutex, and the
 * forwarding calls take their own reference to it first, so it stays alive during a call even when
 * another thread replaces it. Closing a subpane clears the entry's fields before the pane centre
 * is told.
 */
#include "app/panes/RzBundle.h"

#include "app/Shared/AppLog.h"
#include "app/panes/PaneServices.h"

namespace mendrel {

SettingsBundle::SettingsBundle(std::string identifier)
    : SettingsBundle(std::move(identifier), hostIsSelf, ProvidesSidebarItems::no) {}

SettingsBundle::SettingsBundle(std::string identifier, std::optional<std::string> hostIdentifier,
                               ProvidesSidebarItems providesSidebarItems)
    : id(identifier),
      identifier(identifier),
      hostIdentifier(hostIdentifier.value_or(identifier)),
      providesSidebarItems(providesSidebarItems == ProvidesSidebarItems::yes) {}

std::shared_ptr<PreferencePane> SettingsBundle::object() const {
  platform::runtime::MutexLock lock(objectMutex_);
  return object_;
}

void SettingsBundle::setObject(std::shared_ptr<PreferencePane> object) {
  {
    platform::runtime::MutexLock lock(objectMutex_);
    // The parameter now holds the old object until the function returns, so a destructor that
    // calls object() does not meet a held lock.
    std::swap(object_, object);
  }
  // The object it replaces goes away outside the lock.
}

void SettingsBundle::popNavigationStack() {
  if (auto o = object()) o->popNavigationStack();
}

void SettingsBundle::didUnselect() {
  appLog("");
  // The object is read anew for each call, so one set in between gets the remaining calls.
  if (auto o = object()) o->willResignActive();
  if (auto o = object()) o->willUnselect();
  if (auto o = object()) o->didUnselect();
}

void SettingsBundle::apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) {
  appLog("Should not be called " + std::string(arguments ? "Optional(OpenBundleArguments)" : "nil"),
         LogLevel::Error);
}

void SettingsBundle::closeSubpane() {
  subpaneView.set(nullptr);
  subpaneExtensionViewController.reset();
  hasPushedContent.set(false);
  paneServices().navigationStackDidChange(shared_from_this());
}

std::string SettingsBundle::description() const { return "<SettingsBundle: " + identifier + ">"; }

}  // namespace mendrel
