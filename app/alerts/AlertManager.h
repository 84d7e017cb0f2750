#pragma once
// The general alert state that the application shell presents while `isPresented` is
// true: a pane that failed to load, a hosting error, the installation alerts.
//
// One shared instance per Platform, installed by the window side (not presented, an empty title,
// no description). Every setter compares first: an equal value is stored without
// telling anyone; a different one fires `objectWillChange`, then reaches the field's
// subscribers (before it is stored, as every published value does). Used on the main
// actor.

#include <memory>
#include <optional>

#include "platform/core/Error.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/ui/View.h"

namespace mendrel {

class SettingsBundle;

class AlertManager : public platform::observe::ObservableObject {
 public:
  static AlertManager& shared();

  bool isPresented() const { return isPresented_.get(); }
  platform::ui::Text title() const { return title_.get(); }
  std::optional<platform::ui::Text> description() const { return description_.get(); }

  void setIsPresented(bool value);
  void setTitle(platform::ui::Text value);
  void setDescription(std::optional<platform::ui::Text> value);

  platform::observe::Publisher<bool> isPresentedPublisher() const { return isPresented_.publisher(); }
  platform::observe::Publisher<platform::ui::Text> titlePublisher() const { return title_.publisher(); }
  platform::observe::Publisher<std::optional<platform::ui::Text>> descriptionPublisher() const {
    return description_.publisher();
  }

  // The title; the given description, or else, with a bundle, the localized
  // "CouldNotLoad %@" with the bundle's icon label, or else none; then presented.
  void show(const std::shared_ptr<SettingsBundle>& bundle, platform::ui::Text title,
            std::optional<platform::ui::Text> description);
  // The localized "Preferences Error", the error's description as a verbatim text (none
  // without an error); then presented.
  void show(const platform::OptionalError& error);

 private:
  platform::observe::Published<bool> isPresented_{*this, false};
  platform::observe::Published<platform::ui::Text> title_{*this, platform::ui::Text()};
  platform::observe::Published<std::optional<platform::ui::Text>> description_{*this, std::nullopt};
};

}  // namespace mendrel
