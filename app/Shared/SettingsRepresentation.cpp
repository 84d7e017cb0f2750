/*
 * Chooses which of an extension's listed representations applies to the current system state, and
 * answers queries from a stored copy of that choice. make selects once and, given a handler,
 * registers for changes; a notification then passes from handleExtensionsDidChange through
 * reselect to reselectOnMainActor, which stores a new choice and calls the handler. mutex_ guards
 * the choice, the token and registered_, and registered_ decides whether a re-selection still on
 * its way takes effect. The parsed predicates have a mutex of their own. Preferences are read and
 * predicates evaluated without holding mutex_.
 */
#include "app/Shared/SettingsRepresentation.h"

#include <utility>

#include "app/Shared/AppLog.h"
#include "platform/core/Platform.h"
#include "platform/notify/Notify.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Executor.h"

namespace mendrel {

namespace plist = platform::plist;
namespace prefs = platform::prefs;
namespace notify = platform::notify;
namespace runtime = platform::runtime;

namespace {

std::string describe(const std::optional<plist::Dictionary>& dictionary) {
  if (!dictionary) return "nil";
  return plist::Value(*dictionary).description();
}

// Null covers both a missing key and a value that is no string. The pointer leads into the
// dictionary, so it is good only as long as that dictionary lives unchanged.
const std::string* stringFor(const plist::Dictionary& dictionary, const char* key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.string();
}

}  // namespace

// --- SettingsRepresentation ----------------------------------------------------------

std::shared_ptr<SettingsRepresentation> SettingsRepresentation::make(const Settings::SettingsExtension& ext,
                                                                     ChangeHandler notify) {
  std::optional<std::vector<plist::Dictionary>> representations =
      ext.attribute<std::vector<plist::Dictionary>>("representations");
  if (!representations) return nullptr;

  // The object must be owned by a shared_ptr before registerForChanges runs, since that calls
  // weak_from_this and shared_from_this. This is why registration happens here and not in the
  // constructor.
  auto representation = std::make_shared<SettingsRepresentation>(Private{}, ext, std::move(*representations),
                                                                 std::move(notify));
  std::optional<plist::Dictionary> selected = representation->selectRepresentation();
  {
    runtime::MutexLock lock(representation->mutex_);
    representation->selectedRepresentation_ = selected;
  }
  representation->logSelection(selected);

  // Tests the member, because the parameter `notify` has been moved from by now. Without a handler
  // nothing is registered or entered into the manager, so the caller's pointer alone keeps the
  // object alive.
  if (representation->notify_) representation->registerForChanges();
  return representation;
}

SettingsRepresentation::SettingsRepresentation(Private, const Settings::SettingsExtension& ext,
                                               std::vector<plist::Dictionary> representations,
                                               ChangeHandler notify)
    : identifier_(ext.id()),
      representations_(std::move(representations)),
      ext_(ext),
      notify_(std::move(notify)) {}

SettingsRepresentation::~SettingsRepresentation() { cancelNotification(); }

// Returns a copy, so a getter works on one consistent selection even if a re-selection replaces
// the stored one meanwhile.
std::optional<plist::Dictionary> SettingsRepresentation::selectedRepresentation() const {
  runtime::MutexLock lock(mutex_);
  return selectedRepresentation_;
}

std::optional<int32_t> SettingsRepresentation::notifToken() const {
  runtime::MutexLock lock(mutex_);
  return notifToken_;
}

std::optional<std::vector<std::string>> SettingsRepresentation::hiddenSearchAnchors() const {
  std::optional<plist::Dictionary> selected = selectedRepresentation();
  if (!selected) return std::nullopt;
  auto it = selected->find("hiddenSearchAnchors");
  if (it == selected->end()) return std::nullopt;
  return it->second.stringArray();
}

std::optional<std::string> SettingsRepresentation::sidebarName() const {
  std::optional<plist::Dictionary> selected = selectedRepresentation();
  if (!selected) return std::nullopt;
  if (const std::string* name = stringFor(*selected, "sidebar-name")) return *name;
  return std::nullopt;
}

std::optional<Settings::AvailabilityType> SettingsRepresentation::isAvailable() {
  appLog("", LogLevel::Info);
  std::optional<plist::Dictionary> selected = selectedRepresentation();
  if (!selected) return std::nullopt;
  appLog("currentRep: " + describe(selected));
  auto it = selected->find("hidden");
  if (it != selected->end()) {
    // A "hidden" of another type, such as a string, gives a null pointer here and leaves the
    // extension available.
    if (const bool* hidden = it->second.boolean(); hidden != nullptr && *hidden)
      return Settings::AvailabilityType::hidden;
  }
  return Settings::AvailabilityType::available;
}

std::optional<std::vector<Settings::SidebarItem>> SettingsRepresentation::sidebarItems() {
  std::optional<plist::Dictionary> selected = selectedRepresentation();
  if (!selected) return std::nullopt;

  // This pointer and the two below lead into `selected`, the local copy, which lives until the
  // function returns.
  const std::string* name = stringFor(*selected, "sidebar-name");
  std::shared_ptr<platform::bundle::Bundle> bundle = ext_.bundle();
  if (name == nullptr || bundle == nullptr) {
    appLog("Representation is missing name " + describe(selected) + " for " + identifier_, LogLevel::Error);
    return std::nullopt;
  }
  std::string localizedName = bundle->localizedString(*name, *name);

  const std::string* uuid = stringFor(*selected, "sidebar-uuid");
  if (uuid == nullptr) {
    appLog("Representation is missing uuid " + describe(selected) + " for " + identifier_, LogLevel::Error);
    return std::nullopt;
  }
  const std::string* iconType = stringFor(*selected, "sidebar-iconDqTypeIdentifier");
  if (iconType == nullptr) {
    appLog("Representation is missing iconDqTypeIdentifier " + describe(selected) + " for " + identifier_,
           LogLevel::Error);
    return std::nullopt;
  }
  return std::vector<Settings::SidebarItem>{
      Settings::SidebarItem(std::move(localizedName), std::nullopt, *uuid, *iconType)};
}

std::optional<plist::Dictionary> SettingsRepresentation::selectRepresentation() {
  std::optional<plist::Value> state =
      prefs::store().value(kCurrentStateKey, corvaneExtensionsDomainID, prefs::Host::Current);
  // Without a state dictionary nothing is selected, not even a representation whose predicate is
  // always true.
  if (!state || state->dictionary() == nullptr) return std::nullopt;
  for (const plist::Dictionary& representation : representations_) {
    // The first match wins, so the order in the attribute matters. The state is passed by value:
    // preferences merged in for one candidate are not seen by the next.
    if (representationMatches(representation, *state->dictionary())) return representation;
  }
  return std::nullopt;
}

bool SettingsRepresentation::representationMatches(const plist::Dictionary& representation,
                                                   plist::Dictionary state) {
  const std::string* format = stringFor(representation, "predicate");
  if (format == nullptr) return false;

  // Only an array made entirely of dictionaries is read; anything else merges nothing.
  auto values = representation.find("values_from_preferences");
  const plist::Array* entries = values == representation.end() ? nullptr : values->second.array();
  // For an array of one dictionary and one string the flag goes from true to false, and not even
  // the dictionary is merged. An empty array leaves it true and merges nothing. When it is true,
  // `entries` is not null, which the loop below relies on.
  bool allDictionaries = entries != nullptr;
  if (entries != nullptr) {
    for (const plist::Value& entry : *entries) allDictionaries &= entry.dictionary() != nullptr;
  }
  if (allDictionaries) {
    for (const plist::Value& entry : *entries) {
      const plist::Dictionary& fields = *entry.dictionary();
      const std::string* key = stringFor(fields, "key");
      // Unlike an entry that is no dictionary, one without a key is passed over alone, and the
      // others still count.
      if (key == nullptr) continue;
      const std::string* domain = stringFor(fields, "domain");
      std::optional<plist::Value> value =
          prefs::store().appValue(*key, domain ? std::string_view(*domain) : prefs::kGlobalDomain);
      // A preference that is found replaces a state entry of the same key; one that is not set
      // leaves the state's own value standing.
      if (value) state[*key] = std::move(*value);
    }
  }

  std::optional<platform::predicate::Predicate> parsed = predicate(*format);
  // A predicate that does not parse counts as no match, and the search goes on with the next
  // representation.
  return parsed && parsed->evaluate(state);
}

std::optional<platform::predicate::Predicate> SettingsRepresentation::predicate(const std::string& format) {
  // Held during parsing too, so two threads asking for the same format cannot both parse it and
  // log its error.
  runtime::MutexLock lock(predicatesMutex_);
  auto found = predicates_.find(format);
  if (found != predicates_.end()) return found->second;
  platform::Expected<platform::predicate::Predicate> parsed = platform::predicate::parse(format);
  std::optional<platform::predicate::Predicate> result;
  if (parsed) {
    result = *parsed;
  } else {
    appLog("Invalid predicate " + format + ": " + parsed.error().localizedDescription, LogLevel::Error);
  }
  // Failures are stored as well, as an empty optional; the lookup above then returns early and the
  // error is not logged again.
  predicates_.emplace(format, result);
  return result;
}

void SettingsRepresentation::logSelection(const std::optional<plist::Dictionary>& selected) const {
  appLog(identifier_ + " selectedRepresentation: " + describe(selected));
}

void SettingsRepresentation::registerForChanges() {
  // A strong pointer in the callback would keep the object alive, and the destructor that ends the
  // registration would never run.
  std::weak_ptr<SettingsRepresentation> weak = weak_from_this();
  uint32_t status;
  {
    // Held across the registration, so that a re-selection finds it complete.
    runtime::MutexLock lock(mutex_);
    int token = 0;
    // Set ahead of the call so that a failed registration leaves 0 and not none.
    notifToken_ = 0;
    status = notify::notify_register_dispatch(
        kDidChangeNotification, &token, runtime::concurrentExecutor(), [weak](int) {
          if (std::shared_ptr<SettingsRepresentation> self = weak.lock()) self->handleExtensionsDidChange();
        });
    if (status == notify::NOTIFY_STATUS_OK) {
      notifToken_ = token;
      registered_ = true;
    }
  }
  if (status != notify::NOTIFY_STATUS_OK) {
    appLog("notify_register_dispatch error " + std::to_string(status), LogLevel::Error);
    return;
  }
  // Reached only after a successful registration, so a failed one does not push out an older
  // representation of the same extension. mutex_ has been released by now.
  SettingsRepresentationManager::shared().add(shared_from_this());
}

void SettingsRepresentation::handleExtensionsDidChange() {
  // The writer of the state is another process: read its file anew.
  (void)prefs::store().synchronize(corvaneExtensionsDomainID, prefs::Host::Current);
  runtime::detach(reselect(weak_from_this()), runtime::mainExecutor());
}

// Static, with the weak pointer passed by value, so the waiting task holds no bare `this`. The
// pointer is locked only once the main actor is reached; an object destroyed before that is simply
// skipped.
runtime::Task<void> SettingsRepresentation::reselect(std::weak_ptr<SettingsRepresentation> weak) {
  co_await runtime::MainActor{};
  if (std::shared_ptr<SettingsRepresentation> self = weak.lock()) self->reselectOnMainActor();
}

void SettingsRepresentation::reselectOnMainActor() {
  // A representation replaced while the notification was on its way stays silent.
  if (!isRegistered()) return;
  std::optional<plist::Dictionary> selected = selectRepresentation();
  {
    runtime::MutexLock lock(mutex_);
    selectedRepresentation_ = selected;
  }
  logSelection(selected);
  // Called with mutex_ released, so the handler may use the getters, which take it. notify_ is not
  // empty here, because make registers only when there is a handler.
  notify_(shared_from_this());
}

void SettingsRepresentation::cancelNotification() {
  int32_t token;
  {
    runtime::MutexLock lock(mutex_);
    if (!registered_) return;
    // Cleared under the lock, so that only one caller gets past the check and the token is
    // cancelled once, even when the object is first replaced in the manager and later destroyed.
    // notifToken_ keeps its value, so notifToken() still returns the old token afterwards.
    registered_ = false;
    token = notifToken_.value_or(0);
  }
  // Only an unknown token fails, and then there is no registration left to end.
  (void)notify::notify_cancel(token);
}

bool SettingsRepresentation::isRegistered() const {
  runtime::MutexLock lock(mutex_);
  return registered_;
}

// --- SettingsRepresentationManager ---------------------------------------------------

SettingsRepresentationManager& SettingsRepresentationManager::shared() {
  return *platform::Platform::current().shared<SettingsRepresentationManager>(
      [] { return std::make_shared<SettingsRepresentationManager>(); });
}

// The copied map shares ownership, so a representation in the snapshot stays alive even after it
// has been replaced in the manager.
std::map<std::string, std::shared_ptr<SettingsRepresentation>> SettingsRepresentationManager::list() const {
  runtime::MutexLock lock(mutex_);
  return list_;
}

void SettingsRepresentationManager::add(const std::shared_ptr<SettingsRepresentation>& representation) {
  if (!representation) return;
  // Declared outside the locked block so that the old entry is cancelled, and perhaps destroyed,
  // after the manager's mutex has been released.
  std::shared_ptr<SettingsRepresentation> replaced;
  {
    runtime::MutexLock lock(mutex_);
    // For a new identifier the subscript creates an empty pointer, so `replaced` is null and
    // nothing is cancelled.
    replaced = std::exchange(list_[representation->identifier()], representation);
  }
  // Adding the same object again must not end its own registration, hence the comparison.
  if (replaced && replaced != representation) replaced->cancelNotification();
}

}  // namespace mendrel
