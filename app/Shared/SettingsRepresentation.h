#pragma once
// Alternate representations of a settings extension, chosen by system state.
//
// An extension may list, in its "representations" attribute, dictionaries that describe
// other ways of appearing in the settings application (hidden, with a sidebar row of its
// own, with some search anchors withheld). A SettingsRepresentation picks the first one
// whose "predicate" holds over the state dictionary "current_state" of the domain
// "com.velmora.corvane.extensions" (current user, current host), after merging in the
// preference values the representation names in "values_from_preferences", and answers
// questions about the selected one.
//
// Change handling. Made with a change handler, a representation registers for the
// notification "com.velmora.corvane.extensions.didchange". The notification arrives on
// the concurrent executor, which synchronizes the shared domain; a task on the main
// actor then selects again, logs the selection and calls the handler with the
// representation, once per delivered notification, whether or not the selection
// changed. A registered representation is entered into SettingsRepresentationManager,
// which keeps it alive; a later one for the same identifier replaces it there.
//
// Lifetime. The registration holds the representation weakly and ends (notify_cancel)
// when the representation is replaced in the manager or destroyed; from then on its
// handler is not called again, not even for a notification already on its way.
//
// Threading. Construction and the getters may run on any thread. The selection is read
// and written under a lock: the importer reads it from its own task, the pane centre on
// the main actor, and re-selection writes it on the main actor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/plist/Value.h"
#include "platform/predicate/Predicate.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/Task.h"

namespace mendrel {

class SettingsRepresentation : public std::enable_shared_from_this<SettingsRepresentation> {
 public:
  using ChangeHandler = std::function<void(const std::shared_ptr<SettingsRepresentation>&)>;

  // The shared domain that holds "current_state", and the notification posted after it
  // changed.
  static constexpr const char* corvaneExtensionsDomainID = "com.velmora.corvane.extensions";
  static constexpr const char* kCurrentStateKey = "current_state";
  static constexpr const char* kDidChangeNotification = "com.velmora.corvane.extensions.didchange";

  // None when the extension has no "representations" attribute that is an array of
  // dictionaries. Selects at once; with a handler, registers for the change
  // notification and enters the result into the manager.
  static std::shared_ptr<SettingsRepresentation> make(const Settings::SettingsExtension& ext,
                                                      ChangeHandler notify = {});

  ~SettingsRepresentation();
  SettingsRepresentation(const SettingsRepresentation&) = delete;
  SettingsRepresentation& operator=(const SettingsRepresentation&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::vector<platform::plist::Dictionary>& representations() const { return representations_; }
  const Settings::SettingsExtension& ext() const { return ext_; }

  // The representation selected last; none when none matched.
  std::optional<platform::plist::Dictionary> selectedRepresentation() const;

  // The selection's "hiddenSearchAnchors" when it is an array of strings.
  std::optional<std::vector<std::string>> hiddenSearchAnchors() const;
  // The selection's "sidebar-name" when it is a string.
  std::optional<std::string> sidebarName() const;

  // None without a selection; hidden when its "hidden" is the Boolean true; available
  // otherwise.
  std::optional<Settings::AvailabilityType> isAvailable();

  // One item built from the selection's name (localized by the extension's bundle),
  // "sidebar-uuid" and "sidebar-iconDqTypeIdentifier"; none without a selection or when
  // one of them is missing (logged).
  std::optional<std::vector<Settings::SidebarItem>> sidebarItems();

  // The change notification's token: none without a handler; the registration's token
  // once registered (0 when the registration failed).
  std::optional<int32_t> notifToken() const;

 private:
  struct Private {};

 public:
  SettingsRepresentation(Private, const Settings::SettingsExtension& ext,
                         std::vector<platform::plist::Dictionary> representations, ChangeHandler notify);

 private:
  friend class SettingsRepresentationManager;

  std::optional<platform::plist::Dictionary> selectRepresentation();
  bool representationMatches(const platform::plist::Dictionary& representation,
                             platform::plist::Dictionary state);
  // The parsed predicate for `format`, parsed once; none (logged once) when it does not
  // parse.
  std::optional<platform::predicate::Predicate> predicate(const std::string& format);
  void logSelection(const std::optional<platform::plist::Dictionary>& selected) const;

  void registerForChanges();
  void handleExtensionsDidChange();
  static platform::runtime::Task<void> reselect(std::weak_ptr<SettingsRepresentation> weak);
  void reselectOnMainActor();
  // Ends the registration; later notifications and pending re-selections do nothing.
  void cancelNotification();
  bool isRegistered() const;

  const std::string identifier_;
  const std::vector<platform::plist::Dictionary> representations_;
  const Settings::SettingsExtension ext_;
  const ChangeHandler notify_;

  mutable platform::runtime::Mutex mutex_;
  std::optional<int32_t> notifToken_ QX_GUARDED_BY(mutex_);
  bool registered_ QX_GUARDED_BY(mutex_) = false;
  std::optional<platform::plist::Dictionary> selectedRepresentation_ QX_GUARDED_BY(mutex_);

  platform::runtime::Mutex predicatesMutex_;
  std::map<std::string, std::optional<platform::predicate::Predicate>> predicates_
      QX_GUARDED_BY(predicatesMutex_);
};

// The representations that registered for change notifications, by extension
// identifier. One per installed platform; thread-safe.
class SettingsRepresentationManager {
 public:
  static SettingsRepresentationManager& shared();

  // A snapshot of the entries.
  std::map<std::string, std::shared_ptr<SettingsRepresentation>> list() const;

  // Enters `representation` under its identifier. An entry it replaces stops receiving
  // change notifications.
  void add(const std::shared_ptr<SettingsRepresentation>& representation);

 private:
  mutable platform::runtime::Mutex mutex_;
  std::map<std::string, std::shared_ptr<SettingsRepresentation>> list_ QX_GUARDED_BY(mutex_);
};

}  // namespace mendrel
