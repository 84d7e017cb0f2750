#pragma once
// The alert that asks the user to sign in to the maker's account before a pane that
// needs the account can be shown, with the extension pane that asked. The application
// shell presents it while `isPresented` is true.
//
// One shared instance per Platform, installed by the window side's composition root
// (not presented, an empty title, no requesting pane). Every setter compares first: an
// equal value (the same pane object for `requestingBundle`) is stored without telling
// anyone; a different one fires `objectWillChange`, then reaches the field's
// subscribers. Used on the main actor.

#include <memory>

#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/ui/View.h"

namespace mendrel {

class RzExtensionBundle;

class VelmoraAccountAlertManager : public platform::observe::ObservableObject {
 public:
  static VelmoraAccountAlertManager& shared();

  bool isPresented() const { return isPresented_.get(); }
  platform::ui::Text title() const { return title_.get(); }
  std::shared_ptr<RzExtensionBundle> requestingBundle() const { return requestingBundle_.get(); }

  void setIsPresented(bool value);
  void setTitle(platform::ui::Text value);
  void setRequestingBundle(std::shared_ptr<RzExtensionBundle> value);

  platform::observe::Publisher<bool> isPresentedPublisher() const { return isPresented_.publisher(); }

  // The pane becomes the requesting one, the title the localized "VELMORAID_SIGN_IN %@"
  // with the pane's icon label; then presented.
  void present(const std::shared_ptr<RzExtensionBundle>& forBundle);

 private:
  platform::observe::Published<bool> isPresented_{*this, false};
  platform::observe::Published<platform::ui::Text> title_{*this, platform::ui::Text()};
  platform::observe::Published<std::shared_ptr<RzExtensionBundle>> requestingBundle_{*this, nullptr};
};

}  // namespace mendrel
