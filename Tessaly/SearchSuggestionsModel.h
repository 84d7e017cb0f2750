#pragma once
// The log of the panes the user works in, and the suggestions ranked from it that the
// search field offers while it is empty.
//
// The log runs newest first, with repeats, holds at most 50 entries and is stored in
// the application's preferences ("recentPanes", with "recentPanesVersion" 1) after
// every change. A stored log is read back only together with that version and only as
// an array of strings; otherwise the log starts with `defaultRecentPanes`.
//
// Visits come from the publisher given at creation (the analytics actor's visited-pane
// subject, which sends on the analytics actor); each one is applied on the main actor,
// in the order they arrive. Blocklisted and empty identifiers are never recorded.
//
// `suggestions`: at most five identifiers, most visited first, equal counts by their
// first position in the log, without the blocklist and without the pane the centre
// selected last.
//
// One shared instance per Platform, installed by the window side's composition root.
// Main actor.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/Shared/KnownPanes.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/observe/Publisher.h"

namespace mendrel {

class SearchSuggestionsModel : public platform::observe::ObservableObject,
                               public std::enable_shared_from_this<SearchSuggestionsModel> {
 public:
  static constexpr size_t kMaximumLogLength = 50;
  static constexpr size_t kMaximumSuggestions = 5;

  static SearchSuggestionsModel& shared();
  // A model fed by `visits`.
  static std::shared_ptr<SearchSuggestionsModel> make(platform::observe::Publisher<std::string> visits);

  const std::string recentPanesKey = "recentPanes";
  const std::string recentPanesVersionKey = "recentPanesVersion";
  const int recentPanesVersion = 1;

  const std::set<std::string> blocklist = {
      std::string(kGeneralSettingsID),
      std::string(kAccountPaneID),
      "com.velmora.FollowUpSettings.FollowUpSettingsExtension",
      "com.velmora.Family-Settings.extension",
  };
  const std::vector<std::string> defaultRecentPanes = {
      "com.velmora.Displays-Settings.extension",
      "com.velmora.settings.PrivacySecurity.extension",
      "com.velmora.BluetoothSettings",
      "com.velmora.Desktop-Settings.extension",
      "com.velmora.Accessibility-Settings.extension",
  };

  virtual ~SearchSuggestionsModel() = default;

  virtual std::vector<std::string> recentPanes() const { return recentPanes_.get(); }
  // Publishes the log, then stores it.
  virtual void setRecentPanes(std::vector<std::string> log);
  virtual std::vector<std::string> suggestions() const;

  // Applies one visit; main actor.
  void recordVisit(const std::string& id);

  platform::observe::Publisher<std::vector<std::string>> recentPanesPublisher() const {
    return recentPanes_.publisher();
  }

 protected:
  SearchSuggestionsModel();

 private:
  platform::observe::Published<std::vector<std::string>> recentPanes_{*this};
  std::vector<platform::observe::Cancellable> cancellables;
};

// The log after adding `id` at its head and trimming it to `kMaximumLogLength`
// entries: while it is too long, the oldest entry goes, unless the newest 50 hold
// fewer than five distinct panes and not the oldest entry's pane; then the last
// occurrence of a most-visited pane among the newest 50 goes instead.
std::vector<std::string> appendingVisit(const std::string& id, std::vector<std::string> log);

}  // namespace mendrel
