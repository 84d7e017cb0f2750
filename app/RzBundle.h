#pragma once
// Pane entries: `SettingsBundle`, the base of every entry the pane centre registers,
// lists and shows, and its kinds (`RzLegacyBundle` here; the extension, scene and
// personality entries join this file).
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/PreferencePane.h"
#include "platform/core/Error.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/observe/ObservableObject.h"
#include "platform/observe/Published.h"
#include "platform/plist/Value.h"
#include "platform/prefpanes/KwPrefPaneBundle.h"
#include "platform/search/QxSearchableItem.h"
#include "platform/ui/Icon.h"
#include "platform/ui/IconView.h"
#include "platform/ui/Image.h"
#include "platform/ui/StyledText.h"
#include "platform/ui/View.h"

class OpenBundleArguments;

class SettingsBundle : public platform::observe::ObservableObject,
                       public std::enable_shared_from_this<SettingsBundle> {
 public:
  using Completion = std::function<void(const platform::OptionalError&)>;
  template <class T>
  using Published = platform::observe::Published<T>;

  explicit SettingsBundle(std::string identifier);
  SettingsBundle(std::string identifier, std::optional<std::string> hostIdentifier,
                 bool providesSidebarItems);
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
  Published<std::optional<platform::ui::Text>> navigationSubTitle{*this, std::nullopt};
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
  virtual void apply(std::shared_ptr<OpenBundleArguments> arguments, bool skipReveal);
  // Only an extension pane is ever asked; the base does nothing.
  virtual void undoLast() {}
  // Drops the subpane, clears hasPushedContent and tells the pane centre.
  virtual void closeSubpane();

  // "<Class: identifier>" for log lines.
  virtual std::string description() const;

 private:
  mutable std::mutex objectMutex_;
  std::shared_ptr<PreferencePane> object_;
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

  mutable std::mutex mutex_;
  std::shared_ptr<platform::prefpanes::KwPreferencePane> rzObject_;
};
