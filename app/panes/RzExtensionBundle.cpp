// RzExtensionBundle: construction and attributes, the service and its provider
// callbacks, accessory views and subpanes, hosting, and signature trust.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/Shared/AppLog.h"
#include "app/Shared/FeatureFlags.h"
#include "app/Shared/KnownPanes.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/panes/AppQuitMonitor.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "app/panes/SettingsPane.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSign.h"
#include "platform/codesign/InternalBuild.h"
#include "platform/core/Platform.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/ExtensionInbox.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/system/URL.h"

namespace mendrel {

using Settings::SettingsExtension;
using Attr = Settings::SettingsExtension::SettingsAttributes;

namespace {

constexpr const char* kSubsystem = "com.velmora.mendrel";

// Answers none both for a missing configuration and for a missing key, so callers can test one
// result.
std::optional<std::string> valueOf(const std::optional<RzExtensionBundle::SceneConfiguration>& configuration,
                                   const char* key) {
  if (!configuration) return std::nullopt;
  auto it = configuration->find(key);
  if (it == configuration->end()) return std::nullopt;
  return it->second;
}

// The label of a localization key in the extension's bundle, the key itself when the
// bundle has no text for it.
std::string localized(const platform::bundle::Bundle& bundle, const std::string& key) {
  return bundle.localizedString(key, key);
}

// The process-wide requirement that the maker's signatures satisfy, made once.
struct ExtensionCodeRequirement {
  std::shared_ptr<const platform::codesign::Requirement> requirement;
};

// The pointer belongs to the shared holder, so callers must not keep it beyond the platform
// object. It is null when there is no requirement data or the data does not compile; the empty
// holder is shared like a filled one, so a failure is not tried again at the next call.
const platform::codesign::Requirement* extensionCodeRequirement() {
  return platform::Platform::current()
      .shared<ExtensionCodeRequirement>([] {
        auto holder = std::make_shared<ExtensionCodeRequirement>();
        if (auto data = platform::codesign::extensionRequirementData()) {
          auto made = platform::codesign::makeRequirement(*data);
          if (made.status == platform::codesign::kSuccess) holder->requirement = made.requirement;
        }
        return holder;
      })
      ->requirement.get();
}

std::string urlDescription(const std::filesystem::path& location) {
  return platform::system::fileURL(location, platform::system::PathKind::Directory);
}

}  // namespace

// --- Construction and attributes -------------------------------------------------------

RzExtensionBundle::RzExtensionBundle(SettingsExtension extension, std::optional<std::string> scene,
                                     std::optional<SceneConfiguration> sceneConfiguration)
    : SettingsBundle(
          scene ? PaneIdentifier::scene(extension.id(), *scene).text() : extension.id(), hostIsSelf,
          extension.attribute<bool>(Attr::providesSidebarItems).value_or(false) ? ProvidesSidebarItems::yes
                                                                                : ProvidesSidebarItems::no),
      ext(std::move(extension)),
      scene(std::move(scene)) {
  auto bundle = ext.bundle();
  // The parameter named scene hides the member and has been moved from by now, so the member must
  // be reached through this. The same holds for extension, which is why the code below reads ext.
  if (this->scene) {
    // An empty configuration counts as none: the scene then takes the extension's own name and
    // icon.
    bool configured = sceneConfiguration && !sceneConfiguration->empty();
    // The label is a localization key and needs the extension's bundle; without a bundle the
    // extension's name is used even when a label is given.
    auto label = configured ? valueOf(sceneConfiguration, "label") : std::nullopt;
    iconLabel.set(label && bundle ? localized(*bundle, *label) : ext.name());
    if (configured) {
      // A content type wins over an image asset. With both keys present the asset is ignored and
      // overrideIcon stays empty; with "image_asset" alone, isIcon is cleared and the picture is
      // what icon() returns.
      if (auto type = valueOf(sceneConfiguration, "iconDqTypeIdentifier")) {
        isIcon.set(platform::ui::Icon::forContentType(*type));
      } else if (auto asset = valueOf(sceneConfiguration, "image_asset")) {
        iconImageAssetName = *asset;
        // Without a bundle of its own the image comes from the application's resources.
        auto from = bundle ? bundle : platform::bundle::Bundle::main();
        overrideIcon = from ? from->image(*asset) : std::nullopt;
        isIcon.set(std::nullopt);
      } else {
        isIcon.set(ext.icon());
      }
    } else {
      isIcon.set(ext.icon());
    }
  } else if (FFManager::shared().isEnabled(ext.id())) {
    // The alternative name and icon are read only while the feature named by the extension's id is
    // enabled. Each falls back by itself, so an extension with "alt_name" but no "alt_icon_dqtype"
    // shows the new label with its usual icon.
    auto altName = ext.attribute<std::string>("alt_name");
    iconLabel.set(altName && bundle ? localized(*bundle, *altName) : ext.name());
    auto altIcon = ext.attribute<std::string>("alt_icon_dqtype");
    isIcon.set(altIcon ? platform::ui::Icon::forContentType(*altIcon) : ext.icon());
  } else {
    iconLabel.set(ext.name());
    isIcon.set(ext.icon());
  }
  // This copies the label once, so it must come after the branches above; a later change of
  // iconLabel does not reach the title.
  navigationTitle.set(iconLabel.get());
}

bool RzExtensionBundle::allowsXVelmoraMendrelURLScheme() const {
  // Read as a number: a Boolean or a number counts; text or an absent value is false.
  return ext.attribute<bool>(Attr::allowsXVelmoraMendrelURLScheme).value_or(false);
}

std::optional<std::vector<std::string>> RzExtensionBundle::urlSchemes() const {
  // None means that the extension declares no such attribute, which callers can tell from an empty
  // list.
  return ext.attribute<std::vector<std::string>>(Attr::urlSchemes);
}

std::string RzExtensionBundle::description() const { return "<RzExtensionBundle: " + identifier + ">"; }

bool RzExtensionBundle::ownsPane(const std::string& paneIdentifier) const {
  // The test starts from the extension's id and not from this entry's identifier, so a scene's
  // entry has the same authority as the entry of the whole extension. An entry "a:one" may
  // therefore name "a:two" as well.
  if (PaneIdentifier(ext.id()).owns(PaneIdentifier(paneIdentifier))) return true;
  auto hosted = ext.attribute<std::vector<std::string>>("hosted_bundles");
  // Hosted panes are compared as whole strings: listing "b" in the Info covers "b" but not
  // "b:scene".
  return hosted && std::find(hosted->begin(), hosted->end(), paneIdentifier) != hosted->end();
}

std::shared_ptr<Settings::SettingsService> RzExtensionBundle::service() {
  if (!service_) {
    // The entry owns the service, so the service gets only a weak reference back; a strong one
    // would keep both alive for ever. sharedFromThis() also needs an owning shared pointer, which
    // does not exist yet during construction, hence the creation on first read.
    std::weak_ptr<Settings::SettingsHostServiceProvider> provider = sharedFromThis();
    service_ = std::make_shared<Settings::SettingsService>(ext, provider);
  }
  return service_;
}

// --- Signature trust -------------------------------------------------------------------

bool RzExtensionBundle::isSignedByVelmora() const {
  // On a system variant with the internal UI the answer is true before any signature is read.
  if (platform::codesign::os_variant_has_internal_ui(kSubsystem)) return true;
  const platform::codesign::Requirement* requirement = extensionCodeRequirement();
  // Without a requirement there is nothing to compare the signer with, so the answer is no.
  if (requirement == nullptr) return false;
  auto bundle = ext.bundle();
  if (!bundle) return false;
  const std::string url = urlDescription(bundle->location());
  auto code = platform::codesign::makeStaticCode(bundle->location());
  if (code.status != platform::codesign::kSuccess || !code.code) {
    appLog("StaticCodeCreateWithPath " + url + " " + std::to_string(code.status), LogLevel::Error);
    return false;
  }
  // Success needs both a valid signature and a match with the requirement; any other status is
  // logged with the bundle's URL and counts as not signed. The log text tells this failure from
  // the earlier one, where no static code could be made.
  platform::codesign::Status status =
      platform::codesign::checkValidity(*code.code, platform::codesign::kBasicValidation, requirement);
  if (status == platform::codesign::kSuccess) return true;
  appLog("StaticCodeCheckValidity " + url + " " + std::to_string(status), LogLevel::Error);
  return false;
}

// --- Service callbacks and transactions ------------------------------------------------

void RzExtensionBundle::updateSidebar(const std::vector<Settings::SidebarItem>& items) {
  auto self = sharedFromThis();
  // The task takes its own copy of the items and a strong reference to the entry, because the
  // caller's list and its hold on the entry may be gone when the main actor gets to it.
  Settings::postToMain([self, items] {
    appLog(self->identifier + " " + Settings::excerptText(describeList(items)));
    // Set before the centre is called, so that code run by that call already sees the flag.
    self->didUpdateSidebar = true;
    paneServices().updateSidebar(items, self->identifier, SearchIndexTitles::replace);
  });
}

void RzExtensionBundle::updateAvailability(Availability availability) {
  // Only the value available shows the pane; any other value hides it.
  const bool available = availability == Availability::available;
  appLog("updateAvailability for " + identifier + " " + (available ? "true" : "false"));
  auto self = sharedFromThis();
  Settings::postToMain(
      [self, available] { paneServices().setPaneShown(self, available ? Shown::yes : Shown::no); });
}

void RzExtensionBundle::openTransaction(const std::string& reason,
                                        const std::optional<std::string>& description) {
  appLogPrivate(identifier + " reason:" + Settings::excerptText(reason) +
                " description:" + Settings::excerptText(description.value_or("")));
  // The description "request" turns the reason into a JSON message for the pane centre instead of
  // a transaction. For example, when an entry of extension "a" sends settings_identifier "b" and
  // does not own "b", the message is dropped and nothing is opened. Text that does not parse to an
  // object falls through and is registered as an ordinary transaction.
  if (description == std::optional<std::string>("request")) {
    // Outside input: read within the depth and size limits, or not at all.
    std::optional<nlohmann::json> request = Settings::parseBounded(reason);
    if (request && request->is_object()) {
      auto target = request->find("settings_identifier");
      if (target != request->end() && target->is_string() && !ownsPane(target->get<std::string>())) {
        appLog("Dropping request of " + identifier + " for " +
                   Settings::excerptText(target->get<std::string>()) + " (not its pane)",
               LogLevel::Error);
        return;
      }
      Settings::postToMain(
          [request = std::move(*request)] { paneServices().process(request); });
      // A request that was handed on leaves no entry in the quit monitor, so it needs no
      // closeTransaction.
      return;
    }
  }
  AppQuitMonitor::shared().openTransaction(identifier, reason, description);
}

void RzExtensionBundle::closeTransaction() {
  appLog(identifier);
  // Transactions are filed under the entry's identifier, the same key openTransaction uses, so the
  // call needs no reason or description.
  AppQuitMonitor::shared().removeTransactions(identifier);
}

void RzExtensionBundle::deliverAvailability(Settings::AvailabilityType answer,
                                            std::function<void(Settings::AvailabilityType)> asker) {
  Settings::postToMain([answer, asker = std::move(asker)] {
    if (asker) asker(answer);
  });
}

// --- Accessory views -------------------------------------------------------------------

namespace {

// The parameters are taken by value because the coroutine goes on after its caller has returned;
// references would dangle once it has suspended. The strong bundle parameter keeps the entry alive
// until the view is stored.
platform::runtime::Task<void> buildAccessoryView(std::shared_ptr<RzExtensionBundle> bundle,
                                                 std::string extension, std::string scene,
                                                 RzExtensionBundle::Payload payload) {
  appLog("Creating Accessory…", LogLevel::Info);
  // The entry holds the view, so a strong reference in a callback kept with the view would form a
  // cycle.
  std::weak_ptr<RzExtensionBundle> weak = bundle;
  // Named, not made inside the co_await expression (see the compiler note in Task.h).
  std::function<void(bool)> ready = [weak, payload](bool isReady) {
    if (!isReady) return;
    // The payload waits for the ready signal and then goes through the main actor, where
    // accessoryView may be read.
    Settings::postToMain([weak, payload] {
      if (auto b = weak.lock()) b->doUpdateAccessoryView(payload);
    });
  };
  auto construction = Settings::SettingsExtensionAccessoryView::make(extension, scene, std::move(ready));
  auto view = co_await std::move(construction);
  bundle->accessoryView.set(view);
}

}  // namespace

void RzExtensionBundle::updateAccessoryView(const std::string& ofExtensionIdentifier,
                                            const std::string& sceneName, Payload with) {
  appLog(Settings::excerptText(ofExtensionIdentifier) + " " + Settings::excerptText(sceneName), LogLevel::Info);
  // The view is read where it is written, on the main actor.
  auto self = sharedFromThis();
  Settings::postToMain([self, ofExtensionIdentifier, sceneName, with] {
    // While no view is stored, the payload travels with the build and is delivered when the view
    // reports ready. Once a view is stored, the payload goes straight to it.
    if (!self->accessoryView.get()) {
      platform::runtime::detach(buildAccessoryView(self, ofExtensionIdentifier, sceneName, with),
                                platform::runtime::mainExecutor());
    } else {
      self->doUpdateAccessoryView(with);
    }
  });
}

void RzExtensionBundle::doUpdateAccessoryView(Payload with) {
  auto view = accessoryView.get();
  if (!view) {
    appLog("Accessory view is nil, this should never happen!", LogLevel::Error);
    return;
  }
  const auto& object = view->accessoryObject();
  // An object that does not take updates is logged with "nil" and the payload is dropped, so
  // updateWith is called only on an object that has said it responds.
  bool answers = object && object->respondsToUpdateWith();
  appLog("Updating accessory view " + Settings::excerptText(object ? object->description() : std::string("nil")) +
             " " +
             (answers ? "Optional((Function))" : "nil"),
         LogLevel::Info);
  if (answers) object->updateWith(with);
}

// --- Subpanes --------------------------------------------------------------------------

void RzExtensionBundle::loadSubpaneView(const std::string& fromExtension, const std::string& sceneName,
                                        std::optional<std::string> title,
                                        std::function<void(bool)> completion) {
  appLog("identifier: " + identifier + " scene: " + Settings::excerptText(sceneName));
  // Wraps the completion so that each way out can call it without testing for an empty function.
  auto complete = [completion](bool shown) {
    if (completion) completion(shown);
  };
  // The two fields together give the state: both empty means closed, a controller without a view
  // means still loading, and both set means shown. Testing the view alone would let a second
  // request in during loading.
  if (subpaneView.get() || subpaneExtensionViewController) {
    appLog("Subpane is already open");
    complete(false);
    return;
  }
  // The controller is set in the same turn as the test, so a second request made before
  // the first one's task runs is refused too.
  auto controller = std::make_shared<Settings::SettingsExtensionHostViewController>();
  subpaneExtensionViewController = controller;

  auto self = sharedFromThis();
  platform::runtime::mainExecutor().post([self, controller, fromExtension, sceneName, title, complete] {
    appLog("Loading scene…", LogLevel::Info);
    // The lookup may find an entry of another kind, such as a legacy pane; the cast then gives
    // null and the request is refused as not found.
    auto target = std::dynamic_pointer_cast<RzExtensionBundle>(paneServices().bundle(fromExtension, IdentifierMatch::orPrefix));
    auto refuse = [&] {
      // The subpane may have been closed, and another one requested, before this task ran. Only
      // the controller of this request is cleared, so the newer one keeps its place.
      if (self->subpaneExtensionViewController == controller) self->subpaneExtensionViewController.reset();
      complete(false);
    };
    if (!target) {
      appLog("Failed to locate target extension " + Settings::excerptText(fromExtension), LogLevel::Error);
      refuse();
      return;
    }
    // Only a scene of its own extension, or of one its Info hosts.
    if (!self->ownsPane(target->ext.id())) {
      // Ownership was judged by the id of the extension that was found and not by the requested
      // text, because the lookup also accepts a prefix.
      appLog("Dropping subpane request of " + self->identifier + " for " + target->ext.id() +
                 " (not its extension)",
             LogLevel::Error);
      refuse();
      return;
    }
    Settings::InitializationParameters parameters;
    parameters.role = sceneName;
    auto subpane = std::make_shared<HostDelegate::Subpane>();
    subpane->controller = controller;
    // The delegate and the completion below share one Subpane, so the pane object stored there
    // when hosting is ready is the one the delegate uses.
    auto delegate = std::make_shared<HostDelegate>(self, noPersonality, subpane);
    // The entry owns the controller, so the completion refers to both weakly and does not prolong
    // the life of either. If one is gone when the answer comes, the request is answered with
    // false.
    std::weak_ptr<RzExtensionBundle> weakSelf = self;
    std::weak_ptr<Settings::SettingsExtensionHostViewController> weakController = controller;
    controller->beginHosting(
        target->ext, delegate, parameters,
        [weakSelf, weakController, subpane, fromExtension, sceneName, title, complete](
            std::shared_ptr<Settings::SettingsPrivateProtocol> object, const platform::OptionalError& error) {
          auto bundle = weakSelf.lock();
          auto shown = weakController.lock();
          // Closed (or replaced) while it was loading: nothing to show.
          if (!bundle || !shown || bundle->subpaneExtensionViewController != shown) {
            complete(false);
            return;
          }
          if (error) {
            // The view is not set yet, so this only clears the controller, which lets the next
            // request through.
            bundle->subpaneDidEnd(shown);
            complete(false);
            return;
          }
          if (object) subpane->object = std::make_shared<SettingsPane>(object);
          std::string subpaneTitle;
          // The caller's title wins, even an empty one. Otherwise the target's navigation title is
          // read at this moment, and if its entry has gone the title stays empty.
          if (title) {
            subpaneTitle = *title;
          } else if (auto found = paneServices().bundle(fromExtension, IdentifierMatch::orPrefix)) {
            subpaneTitle = found->navigationTitle.get();
          }
          // The view, the title and the flag are set before the centre is told, so whoever reacts
          // to the navigation change finds the subpane in place. The requester hears last.
          bundle->subpaneView.set(std::make_shared<Settings::SettingsExtensionHostView>(shown));
          bundle->subpaneViewTitle.set(subpaneTitle);
          bundle->hasPushedContent.set(true);
          paneServices().navigationStackDidChange(bundle);
          paneServices().subpaneShown(fromExtension, subpaneTitle, bundle->identifier, sceneName);
          complete(true);
        });
  });
}

void RzExtensionBundle::subpaneDidEnd(
    const std::shared_ptr<Settings::SettingsExtensionHostViewController>& controller) {
  // A late end from a controller that has already been closed or replaced must not close the
  // subpane that is open now.
  if (!controller || subpaneExtensionViewController != controller) return;
  // A shown subpane has pushed content that the centre knows of, so it closes in full and the
  // centre is told. One that was still loading has announced nothing, and dropping the controller
  // is enough.
  if (subpaneView.get()) {
    closeSubpane();
  } else {
    subpaneExtensionViewController.reset();  // it never showed
  }
}

// --- Hosting ---------------------------------------------------------------------------

void RzExtensionBundle::instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) {
  // The interval is ended by hand on both the failing and the successful path; a new way out of
  // the completion must end it as well.
  AppLog::EndInterval endInterval = AppLog::shared().beginInterval(
      AppLog::SignpostName::PrefPaneLaunch, "Instantiate begin for " + iconLabel.get() + ".");
  Settings::InitializationParameters parameters;
  if (arguments) {
    parameters.itemIdentifier = arguments->personality;
    parameters.anchor = arguments->keyString;
    parameters.navigationPath = arguments->navigationToken;
  }
  // None for the entry of a whole extension, the scene's name for the entry of a scene.
  parameters.role = scene;
  // Panes are hosted through this one shared controller, unlike subpanes, which get a controller
  // each.
  auto controller = Settings::SettingsExtensionHostViewController::shared();
  auto delegate =
      std::make_shared<HostDelegate>(sharedFromThis(), arguments ? arguments->personality : std::nullopt);
  auto self = sharedFromThis();
  controller->beginHosting(
      ext, delegate, parameters,
      [self, arguments, completion, endInterval](std::shared_ptr<Settings::SettingsPrivateProtocol> object,
                                                 const platform::OptionalError& error) {
        if (error) {
          // It never became ready (failed, or another hosting replaced it): no pane object,
          // and the caller does not take this pane as loaded.
          appLog("Instantiate failed for " + self->identifier + " " + Settings::excerptText(error->localizedDescription));
          // Cleared before the completion runs, so a caller that handles the error does not find
          // the object of an earlier hosting.
          self->setObject(nullptr);
          if (completion) completion(error);
          endInterval("Instantiate end for previously created " + self->iconLabel.get() + ".");
          return;
        }
        self->setObject(object ? std::make_shared<SettingsPane>(object) : nullptr);
        // The object must be set first, because apply() reads it. The anchor and the navigation
        // path have already gone out with the parameters, so the reveal is skipped here and only
        // the document and veDesc are handed over. Without arguments apply() returns at once.
        self->apply(arguments, Reveal::skip);
        if (completion) completion(std::nullopt);
        endInterval("Instantiate end for previously created " + self->iconLabel.get() + ".");
        if (self->identifier == "com.velmora.Users-Groups-Settings.extension" ||
            self->identifier == kGeneralSettingsID) {
          // The answer is dropped; what remains for these two panes is that service() has made the
          // service without waiting for another reader.
          self->service()->isAvailable([](Settings::AvailabilityType) {});
        }
      });
}

void RzExtensionBundle::apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) {
  const bool skipReveal = reveal == Reveal::skip;
  if (!arguments) return;
  appLog(std::string("OpenBundleArguments skipReveal:") + (skipReveal ? "true" : "false"));
  auto pane = object();
  const std::optional<Settings::SettingsNavigationPath> path =
      arguments->navigationToken ? arguments->navigationToken->navigationPath : std::nullopt;
  bool openDocument = true;
  // A token without a path counts as no path, so the key is tried next. When revealing, a path is
  // handed over alone and ends the call, while a key replaces the document but still lets veDesc
  // through. With Reveal::skip neither path nor key is used: arguments with key "k" and a document
  // then open the document, whereas with Reveal::show they reveal "k" and leave the document
  // closed.
  if (path) {
    if (!skipReveal) {
      if (pane) pane->setNavigation(*path);
      return;
    }
  } else if (arguments->keyString && !skipReveal) {
    if (pane) pane->revealElement(*arguments->keyString);
    openDocument = false;
  }
  if (openDocument && arguments->documentURL && pane) pane->openDocument(*arguments->documentURL);
  if (arguments->veDesc && pane) pane->handleOpenParameter(*arguments->veDesc);
}

void RzExtensionBundle::didUnselect() {
  // The test looks at the controller and not the view, so a subpane that is still loading is
  // dropped too; its completion then finds the controller gone and answers false.
  if (subpaneExtensionViewController) closeSubpane();
  // With the view gone, the next accessory update builds a new one.
  accessoryView.set(nullptr);
  SettingsBundle::didUnselect();
}

void RzExtensionBundle::popNavigationStack() {
  // While a subpane is open or loading, going back means closing it, and the pane's own stack is
  // left as it is.
  if (!subpaneExtensionViewController) {
    if (auto pane = object()) pane->popNavigationStack();
    return;
  }
  auto self = sharedFromThis();
  platform::runtime::mainExecutor().post([self] {
    self->closeSubpane();
    // Recorded after the close, with the token held at that moment, so the history names the place
    // in the pane to which the user returns.
    paneServices().appendToHistory(self, noPersonality, self->currentNavigationToken);
  });
}

void RzExtensionBundle::undoLast() {
  appLog("");
  // Without a pane object the call does no more than log.
  if (auto pane = object()) pane->undoLast();
}

}  // namespace mendrel
