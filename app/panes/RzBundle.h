#pragma once
// Pane entries: `SettingsBundle`, the base of every entry the pane centre registers,
// lists and shows, and its kinds: `RzLegacyBundle` (a legacy preference pane),
// `RzExtensionBundle` (a settings extension or one of its scenes, hosted out of process)
// and `PersonalityBundle` (one sidebar item of an extension).
//
// Identity: an entry is a shared object (std::shared_ptr) and two entries are equal only
// when they are the same object; `hash()` follows the identifier, so two entries with
// the same identifier hash alike but differ.
//
// Threads: entries are used on the main actor and their published fields change there.
// The exception is the select step of a legacy pane, which runs on the thread of the
// loader's completion that starts it; `object()` is therefore safe from any thread.
//
// Completions of `instantiate` and `select` run once: with none when the pane is ready,
// with the error when it failed (after the failure has been logged and, where the user
// must see it, alerted). The base class never calls them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/panes/PreferencePane.h"
#include "platform/core/Error.h"
#include "platform/extensions/HostProtocols.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SettingsService.h"
#include "platform/extensions/SidebarItem.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Published.h"
#include "platform/plist/Value.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/runtime/Mutex.h"
#include "platform/search/QxSearchableItem.h"
#include "platform/ui/Icon.h"
#include "platform/ui/IconView.h"
#include "platform/ui/Image.h"
#include "platform/ui/StyledText.h"
#include "platform/ui/View.h"

namespace mendrel {

class OpenBundleArguments;

// Whether applying opening arguments reveals what they name, or leaves the pane's view
// as it is.
enum class Reveal { show, skip };

class SettingsBundle : public platform::observe::ObservableObject,
                       public std::enable_shared_from_this<SettingsBundle> {
 public:
  using Completion = std::function<void(const platform::OptionalError&)>;
  template <class T>
  using Published = platform::observe::Published<T>;

  // Whether the pane's extension provides sidebar items of its own.
  enum class ProvidesSidebarItems { no, yes };
  // No host identifier given: the pane is its own host.
  static constexpr std::nullopt_t hostIsSelf = std::nullopt;

  explicit SettingsBundle(std::string identifier);
  SettingsBundle(std::string identifier, std::optional<std::string> hostIdentifier,
                 ProvidesSidebarItems providesSidebarItems);
  ~SettingsBundle() override = default;

  // The pane object once the pane is instantiated.
  std::shared_ptr<PreferencePane> object() const;
  void setObject(std::shared_ptr<PreferencePane> object);

  const std::string id;
  const std::string identifier;
  const std::string hostIdentifier;
  const bool providesSidebarItems;
  const std::string corvaneExtensionsDomainID = "com.velmora.corvane.extensions";

  Published<std::string> navigationTitle{*this, ""};
  Published<std::optional<std::string>> navigationTitlePrimary{*this, std::nullopt};
  // Text runs and symbol images (built from the titlebar configuration).
  Published<std::optional<platform::ui::StyledText>> navigationSubTitle{*this, std::nullopt};
  Published<std::optional<platform::ui::StyledText>> navigationSubtitleAttributed{*this, std::nullopt};
  Published<std::optional<Settings::TitlebarConfiguration>> titlebarConfiguration{*this, std::nullopt};
  Published<bool> hasPushedContent{*this, false};
  Published<bool> isDisabled{*this, false};
  Published<std::optional<std::string>> disabledLabel{*this, std::nullopt};
  Published<std::optional<std::string>> disabledSubLabel{*this, std::nullopt};
  Published<std::string> iconLabel{*this, "???"};
  Published<std::optional<std::string>> iconSubLabel{*this, std::nullopt};
  Published<std::optional<platform::ui::FvIcon>> isIcon{*this, std::nullopt};
  Published<std::shared_ptr<Settings::SettingsExtensionAccessoryView>> accessoryView{*this, nullptr};
  Published<std::optional<std::string>> subpaneViewTitle{*this, std::nullopt};
  // Set exactly while a subpane is open; not published.
  std::shared_ptr<Settings::SettingsExtensionHostViewController> subpaneExtensionViewController;
  Published<std::shared_ptr<Settings::SettingsExtensionHostView>> subpaneView{*this, nullptr};

  size_t hash() const { return std::hash<std::string>()(identifier); }
  bool operator==(const SettingsBundle& other) const { return this == &other; }

  // Overridable operations; the base behaviour is that of an entry with no pane behind
  // it.
  virtual bool hasRemoteView() const { return true; }
  virtual std::optional<platform::ui::Image> icon() const { return std::nullopt; }
  virtual bool canLoad() const { return false; }
  virtual bool isSignedByVelmora() const { return false; }
  virtual bool allowsXVelmoraMendrelURLScheme() const { return false; }
  virtual std::optional<std::vector<std::string>> urlSchemes() const { return std::nullopt; }
  virtual bool isLegacyPane() const { return false; }
  // Does nothing and never calls the completion.
  virtual void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) {}
  // Only a legacy pane is ever asked; the base does nothing.
  virtual void select(Completion completion) {}
  // Asks the pane object, if any, to pop its navigation stack.
  virtual void popNavigationStack();
  // Logs, then sends the pane object willResignActive, willUnselect, didUnselect.
  virtual void didUnselect();
  // Only logs: "Should not be called " and the arguments.
  virtual void apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal);
  // Only an extension pane is ever asked; the base does nothing.
  virtual void undoLast() {}
  // Drops the subpane, clears hasPushedContent and tells the pane centre.
  virtual void closeSubpane();

  // "<Class: identifier>" for log lines.
  virtual std::string description() const;

 private:
  mutable platform::runtime::Mutex objectMutex_;
  std::shared_ptr<PreferencePane> object_ QX_GUARDED_BY(objectMutex_);
};

// Hash of pane entries held by shared pointer, for unordered containers.
struct SettingsBundleHash {
  size_t operator()(const std::shared_ptr<SettingsBundle>& b) const { return b ? b->hash() : 0; }
};

// The pane entry of a legacy preference pane, whose code the loader brings into this
// process (platform/prefpanes). Construction never touches the code; `canLoad` only
// preflights it; `instantiate` loads it, once: later instantiations reload the pane's
// main view.
class RzLegacyBundle : public SettingsBundle {
  struct Passkey {};

 public:
  // The search-index domain of the legacy panes' title items.
  static constexpr const char* searchDomain = "com.velmora.corvane.legacyPane";

  // init(_:): none when the pane bundle has no identifier or no path.
  static std::shared_ptr<RzLegacyBundle> make(std::shared_ptr<platform::prefpanes::KwPrefPaneBundle> bundle);

  RzLegacyBundle(Passkey, std::shared_ptr<platform::prefpanes::KwPrefPaneBundle> bundle,
                 std::string identifier);

  const std::shared_ptr<platform::prefpanes::KwPrefPaneBundle> rzBundle;
  // The pane object the loader made for this pane, once it did.
  std::shared_ptr<platform::prefpanes::KwPreferencePane> rzObject() const;
  // A view of the pane that the window layer keeps here; didUnselect() clears it.
  std::shared_ptr<platform::ui::View> _nsview;

  // A clip view whose coordinates are flipped.
  class FlippedClipView : public platform::ui::View {
   public:
    bool isFlipped() const { return true; }
  };

  bool hasRemoteView() const override;
  std::optional<platform::ui::Image> icon() const override;
  bool canLoad() const override;
  bool isSignedByVelmora() const override;
  bool allowsXVelmoraMendrelURLScheme() const override;
  std::optional<std::vector<std::string>> urlSchemes() const override;
  bool isLegacyPane() const override { return true; }
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override;
  void select(Completion completion) override;
  void didUnselect() override;
  std::string description() const override;

  // "KwPrefPaneMinimumWidth" when it is a number.
  std::optional<double> minimumWidth() const;
  // The icon as it is (sidebarAdaptive) or a copy sized to the style's square.
  std::optional<platform::ui::Image> icon(platform::ui::IconStyle style) const;
  // A value of the code bundle's Info dictionary.
  std::optional<platform::plist::Value> infoValue(const std::string& forKey) const;
  // The pane's title item for the search index.
  std::shared_ptr<platform::search::QxSearchableItem> searchableItem() const;

 private:
  // The steps after the loader has answered an instantiation.
  void didInstantiate(std::shared_ptr<platform::prefpanes::KwPreferencePane> pane,
                      const platform::OptionalError& error, Completion completion);

  // Set with `object` by the first answer of the loader that brings a pane object, on
  // the loader's thread.
  mutable platform::runtime::Mutex mutex_;
  std::shared_ptr<platform::prefpanes::KwPreferencePane> rzObject_ QX_GUARDED_BY(mutex_);
};

// The legacy panes the application takes in and indexes: those of other developers,
// and of the platform maker's own only its developer tool "com.velmora.Linkshaper".
bool isAllowedLegacyPane(const platform::prefpanes::KwPrefPaneBundle& pane);

// The pane entry of one settings extension (no scene) or of one scene of it (identifier
// "<extension>:<scene>"). Its view is hosted out of process through the framework's host
// view controller; the object the extension hands back becomes the pane object (a
// SettingsPane). It is the service provider of its extension's service.
//
// Threads: the SettingsBundle operations and the accessory and subpane operations run on
// the main actor. The provider callbacks and the host delegate's callbacks arrive on the
// framework's threads; they log there and move every change of the entry to the main
// actor (see HostDelegate.cpp), except transactions, which AppQuitMonitor guards itself.
class RzExtensionBundle : public SettingsBundle, public Settings::SettingsHostServiceProvider {
 public:
  class HostDelegate;
  using SceneConfiguration = std::map<std::string, std::string>;
  using Payload = std::optional<std::vector<uint8_t>>;

  // init(extension:scene:sceneConfiguration:); always made with std::make_shared.
  explicit RzExtensionBundle(Settings::SettingsExtension extension,
                             std::optional<std::string> scene = std::nullopt,
                             std::optional<SceneConfiguration> sceneConfiguration = std::nullopt);

  const Settings::SettingsExtension ext;
  // The scene's image asset and the image loaded from it.
  std::optional<std::string> iconImageAssetName;
  std::optional<platform::ui::Image> overrideIcon;
  // The last token the hosted extension reported. Main actor.
  std::optional<Settings::NavigationToken> currentNavigationToken;
  platform::observe::CancellableBag cancellables;
  const std::optional<std::string> scene;
  // The extension pushed its sidebar items; never goes back to false. Main actor.
  bool didUpdateSidebar = false;
  // The sidebar shows the extension's own sections instead of the pane's row. Main actor.
  bool isEmbeddedIntoSidebar = false;

  // Accessory view and subpanes.
  // Delivers the payload to the accessory view's object.
  virtual void doUpdateAccessoryView(Payload with);
  // Builds the accessory view on first use, then delivers; may be called on any thread.
  virtual void updateAccessoryView(const std::string& ofExtensionIdentifier, const std::string& sceneName,
                                   Payload with);
  // Hosts a scene of the extension `fromExtension` as a subpane of this entry. The
  // completion is called once, on the main actor: true when the subpane shows, false
  // when it is refused (one is open or loading, no such extension, one this entry does
  // not own, or it was closed or failed before it came up).
  virtual void loadSubpaneView(const std::string& fromExtension, const std::string& scene,
                               std::optional<std::string> title, std::function<void(bool)> completion);

  // Whether this entry's extension has authority over the pane `paneIdentifier`: its
  // own pane, its scenes ("<extension>:<scene>") and its sidebar items' panes
  // ("<extension>*<uuid>"), and the panes its Info lists in "hosted_bundles". A
  // "request" transaction and a subpane may name only those.
  bool ownsPane(const std::string& paneIdentifier) const;

  // The extension's service, made on first read with this entry as its provider. Main
  // actor; the service itself may be used from any thread.
  std::shared_ptr<Settings::SettingsService> service();

  // SettingsHostServiceProvider, called on any thread.
  void updateSidebar(const std::vector<Settings::SidebarItem>& items) override;
  void updateAvailability(Availability availability) override;
  void openTransaction(const std::string& reason, const std::optional<std::string>& description) override;
  void closeTransaction() override;

  // Hands an availability answer (from any thread) to `asker` in a task on the main
  // actor.
  static void deliverAvailability(Settings::AvailabilityType answer,
                                  std::function<void(Settings::AvailabilityType)> asker);

  std::optional<platform::ui::Image> icon() const override { return overrideIcon; }
  bool canLoad() const override { return true; }
  // The code-signature check of the extension's bundle, made afresh at every read.
  bool isSignedByVelmora() const override;
  bool allowsXVelmoraMendrelURLScheme() const override;
  std::optional<std::vector<std::string>> urlSchemes() const override;
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override;
  void popNavigationStack() override;
  void didUnselect() override;
  void apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) override;
  void undoLast() override;
  std::string description() const override;

  std::shared_ptr<RzExtensionBundle> sharedFromThis() {
    return std::static_pointer_cast<RzExtensionBundle>(shared_from_this());
  }

  // The subpane hosted by `controller` ended or failed: it closes, when it is still the
  // open one. Main actor.
  void subpaneDidEnd(const std::shared_ptr<Settings::SettingsExtensionHostViewController>& controller);

 private:
  std::shared_ptr<Settings::SettingsService> service_;  // main actor
};

// The receiver of one hosting's callbacks (a pane's, or a subpane's shown by `bundle`).
// The framework keeps it for the hosting; the entry keeps no reference to it.
//
// A subpane's delegate changes `bundle` as the pane's does, but the subpane is a pane of
// its own: its undo actions are registered for it (and undo its own extension's steps),
// and its end closes it and leaves the bundle's transactions, undo actions and alerts
// alone.
class RzExtensionBundle::HostDelegate final : public Settings::SettingsPrivateHostProtocol,
                                              public Settings::SettingsHostNavigationProtocol {
 public:
  // What a subpane's delegate knows of its subpane.
  struct Subpane {
    std::weak_ptr<Settings::SettingsExtensionHostViewController> controller;
    // The subpane's own pane object once its hosting is ready. Main actor.
    std::shared_ptr<PreferencePane> object;
  };

  HostDelegate(const std::shared_ptr<RzExtensionBundle>& bundle,
               std::optional<std::string> instantiatedPersonality, std::shared_ptr<Subpane> subpane = nullptr)
      : weakBundle(bundle),
        instantiatedPersonality(std::move(instantiatedPersonality)),
        subpane(std::move(subpane)) {}

  // The entry is held weakly: a subpane's host controller belongs to the entry and holds
  // this delegate, so a strong reference would keep the entry alive for ever. Callbacks
  // that arrive after the entry is gone are dropped (a waiting extension is answered).
  const std::weak_ptr<RzExtensionBundle> weakBundle;
  std::shared_ptr<RzExtensionBundle> bundle() const { return weakBundle.lock(); }
  const std::optional<std::string> instantiatedPersonality;
  // Set for a subpane's hosting.
  const std::shared_ptr<Subpane> subpane;

  // The subtitle of a titlebar configuration: the subtitle, then for each index the
  // symbol image and the label, when both lists are there with the same length.
  static std::optional<platform::ui::StyledText> subtitleText(const Settings::TitlebarConfiguration& config);

  // SettingsHostProtocol
  void updateTitlebar(const Settings::TitlebarConfiguration& config) override;
  void switchTo(const std::string& target, const std::optional<std::string>& arguments) override;
  void displayScene(const std::string& scene, const std::string& fromExtension,
                    const std::optional<std::string>& title, std::function<void(bool)> completion) override;
  void signal(const std::string& milestone) override;
  void updateAccessoryView(const std::string& forExtensionIdentifier, const std::string& sceneName,
                           const std::optional<std::vector<uint8_t>>& with) override;
  // SettingsUndoHostProtocol
  void registerUndoAction(const std::string& label, const std::string& uuid,
                          const std::string& urlString) override;
  void removeAllUndoActions() override;
  // SettingsPrivateHostProtocol
  void navigationStackDidChange(const Settings::NavigationToken& token) override;
  void navigationTitleDidChange(const std::optional<std::string>& title) override;
  void navigationSubtitleDidChange(const std::optional<platform::ui::StyledText>& subtitle) override;
  void signal(const std::string& extensionID, const std::string& milestone) override;
  void didBeginHosting() override;
  void didEndHosting(const platform::OptionalError& error) override;
  // SettingsHostNavigationProtocol
  void requestNavigationPathsFromHistory(
      std::function<void(std::vector<Settings::SettingsNavigationPath>)> reply) override;
  void removeNavigation(const std::vector<Settings::SettingsNavigationPath>& paths) override;
};

// The pane entry of one sidebar item that an extension provides: identifier
// "<host>*<uuid>". It hosts nothing itself: it opens its host on its item and mirrors
// the host's presentation state (seven published values, delivered on the main queue).
// Main actor.
class PersonalityBundle : public SettingsBundle {
  struct Passkey {};

 public:
  // init(hostBundle:representingItem:): subscribes to the host and applies the item.
  static std::shared_ptr<PersonalityBundle> make(std::shared_ptr<RzExtensionBundle> hostBundle,
                                                 Settings::SidebarItem representingItem);
  PersonalityBundle(Passkey, std::shared_ptr<RzExtensionBundle> hostBundle,
                    Settings::SidebarItem representingItem);
  ~PersonalityBundle() override;

  const std::shared_ptr<RzExtensionBundle> hostBundle;
  Settings::SidebarItem representingItem;
  platform::observe::PassthroughSubject<Settings::SidebarItem> representingItemToPublisher;
  platform::observe::CancellableBag cancellables;

  std::optional<platform::ui::Image> icon() const override;
  bool canLoad() const override { return true; }
  bool isSignedByVelmora() const override { return hostBundle->isSignedByVelmora(); }
  bool allowsXVelmoraMendrelURLScheme() const override {
    return hostBundle->allowsXVelmoraMendrelURLScheme();
  }
  void instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) override;
  void popNavigationStack() override;
  void apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) override;
  std::string description() const override;

  // Applies a new report of the item.
  void update(const Settings::SidebarItem& item);
  // The title item "<host>*<uuid>*title" in the domain "<host>.title"; none when the
  // builder cannot make one.
  std::shared_ptr<platform::search::QxSearchableItem> searchableItem() const;

 private:
  void subscribeToHost();
};

}  // namespace mendrel
