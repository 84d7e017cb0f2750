// RzExtensionBundle::HostDelegate: the hosted extension's callbacks. Each logs on the
// calling thread and moves its work to the main actor, except the milestones, the
// accessory data (whose entry operation hops itself), the transaction removal at the end
// of a hosting, and the two UI updates that are only taken on the main thread.
//
// The hops go through the connection's inbox (Settings::postToMain), so that a flood of
// callbacks waits in the extension's connection, not on the main thread. Texts from the
// extension are logged in part (Settings::excerptText).

#include <nlohmann/json.hpp>

#include "app/Shared/AppLog.h"
#include "app/Shared/KnownPanes.h"
#include "app/Shared/QxIndexer.h"
#include "app/panes/AppQuitMonitor.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/BoundedJson.h"
#include "platform/extensions/ExtensionInbox.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/ui/UndoManager.h"

namespace mendrel {

using Settings::NavigationToken;
using Settings::SettingsNavigationPath;

namespace {

constexpr const char* kSecondaryThread = "Got UI update Vantic on secondary thread!";

void onMain(platform::runtime::Job job) { Settings::postToMain(std::move(job)); }

// A text from the extension, as a log line quotes it.
std::string quoted(const std::string& text) { return Settings::excerptText(text); }

std::string describe(const platform::OptionalError& error) {
  if (!error) return "nil";
  return "Optional(Error Domain=" + quoted(error->domain) + " Code=" + std::to_string(error->code) + " \"" +
         quoted(error->localizedDescription) + "\")";
}

}  // namespace

std::optional<platform::ui::StyledText> RzExtensionBundle::HostDelegate::subtitleText(
    const Settings::TitlebarConfiguration& config) {
  std::optional<platform::ui::StyledText> text;
  if (config.subtitle) text = platform::ui::StyledText(*config.subtitle);
  if (config.imageSymbols && config.imageLabels &&
      config.imageSymbols->size() == config.imageLabels->size()) {
    for (size_t i = 0; i < config.imageSymbols->size(); ++i) {
      platform::ui::StyledText image = platform::ui::StyledText::symbol((*config.imageSymbols)[i]);
      text = text ? *text + image : image;
      *text += platform::ui::StyledText((*config.imageLabels)[i]);
    }
  }
  return text;
}

void RzExtensionBundle::HostDelegate::updateTitlebar(const Settings::TitlebarConfiguration& config) {
  auto bundle = this->bundle();
  if (!bundle) return;
  onMain([bundle = bundle, config] {
    bundle->titlebarConfiguration.set(config);
    bundle->navigationSubTitle.set(subtitleText(config));
    if (config.title) bundle->navigationTitle.set(*config.title);
  });
}

void RzExtensionBundle::HostDelegate::switchTo(const std::string& target,
                                               const std::optional<std::string>& arguments) {
  // The key may come from what the user typed.
  appLogPrivate("Switch to " + quoted(target) + " " +
                optionalDescription(arguments ? std::optional<std::string>(quoted(*arguments)) : std::nullopt));
  std::shared_ptr<OpenBundleArguments> open;
  if (arguments) open = std::make_shared<OpenBundleArguments>(*arguments);
  onMain([target, open] {
    if (target.rfind("cmd_", 0) == 0) {
      if (target != "cmd_goback") return;
      if (!paneServices().goBack()) paneServices().select(paneServices().initialBundleID(), nullptr);
      return;
    }
    paneServices().select(target, open);
    paneServices().navigated(target, NavigationMethods::redirect);
  });
}

void RzExtensionBundle::HostDelegate::displayScene(const std::string& scene, const std::string& fromExtension,
                                                   const std::optional<std::string>& title,
                                                   std::function<void(bool)> completion) {
  auto bundle = this->bundle();
  if (!bundle) {
    if (completion) completion(false);
    return;
  }
  appLog("identifier: " + quoted(fromExtension) + " scene: " + quoted(scene));
  onMain([bundle = bundle, scene, fromExtension, title, completion] {
    bundle->loadSubpaneView(fromExtension, scene, title, [completion](bool shown) {
      if (completion) completion(shown);
    });
  });
}

void RzExtensionBundle::HostDelegate::signal(const std::string& milestone) {
  auto bundle = this->bundle();
  if (!bundle) return;
  appLog(bundle->identifier + " signal: " + quoted(milestone));
  signal(bundle->identifier, milestone);
}

void RzExtensionBundle::HostDelegate::signal(const std::string& extensionID, const std::string& milestone) {
  appLog(quoted(extensionID) + " signal: " + quoted(milestone));
}

void RzExtensionBundle::HostDelegate::updateAccessoryView(const std::string& forExtensionIdentifier,
                                                          const std::string& sceneName,
                                                          const std::optional<std::vector<uint8_t>>& with) {
  auto bundle = this->bundle();
  if (!bundle) return;
  appLog(quoted(forExtensionIdentifier) + " " + quoted(sceneName));
  bundle->updateAccessoryView(forExtensionIdentifier, sceneName, with);
}

namespace {

// The target of a hosting's undo actions: the entry as the pane centre names it when it
// removes its actions, or a subpane's own.
const void* undoTarget(const std::shared_ptr<RzExtensionBundle>& bundle,
                       const std::shared_ptr<RzExtensionBundle::HostDelegate::Subpane>& subpane) {
  if (subpane) return subpane.get();
  return static_cast<SettingsBundle*>(bundle.get());
}

}  // namespace

void RzExtensionBundle::HostDelegate::registerUndoAction(const std::string& label, const std::string& uuid,
                                                         const std::string& urlString) {
  auto bundle = this->bundle();
  if (!bundle) return;
  onMain([bundle = bundle, subpane = subpane, label, uuid] {
    appLog(bundle->identifier + " label:" + quoted(label) + " uuid:" + quoted(uuid));
    auto undo = paneServices().undoManager();
    if (!undo) return;
    std::function<void()> handler;
    if (subpane) {
      // A subpane's step is undone by the subpane's own extension.
      std::weak_ptr<Subpane> target = subpane;
      handler = [target] {
        if (auto s = target.lock(); s && s->object) s->object->undoLast();
      };
    } else {
      std::weak_ptr<RzExtensionBundle> target = bundle;
      handler = [target] {
        if (auto b = target.lock()) b->undoLast();
      };
    }
    undo->registerUndo(undoTarget(bundle, subpane), std::move(handler));
    if (!label.empty()) undo->setActionName(label);
  });
}

void RzExtensionBundle::HostDelegate::removeAllUndoActions() {
  auto bundle = this->bundle();
  if (!bundle) return;
  onMain([bundle = bundle, subpane = subpane] {
    appLog(bundle->identifier);
    // Only this hosting's own: another pane's undo history is not the extension's to clear.
    if (auto undo = paneServices().undoManager()) undo->removeAllActions(undoTarget(bundle, subpane));
  });
}

void RzExtensionBundle::HostDelegate::navigationStackDidChange(const NavigationToken& token) {
  auto bundle = this->bundle();
  if (!bundle) return;
  appLog(quoted(token.description()));
  onMain([bundle = bundle, personality = instantiatedPersonality, token] {
    bundle->currentNavigationToken = token;
    if (bundle->subpaneExtensionViewController) return;
    paneServices().appendToHistory(bundle, personality, token);
    bundle->navigationTitlePrimary.set(token.title);
    bundle->hasPushedContent.set(token.hasPushedContent);
    paneServices().navigationStackDidChange(bundle);
  });
}

void RzExtensionBundle::HostDelegate::navigationTitleDidChange(const std::optional<std::string>& title) {
  auto bundle = this->bundle();
  if (!bundle) return;
  appLog(title ? quoted(*title) : "<empty>");
  onMain([bundle = bundle, title] { bundle->navigationTitlePrimary.set(title); });
}

void RzExtensionBundle::HostDelegate::navigationSubtitleDidChange(
    const std::optional<platform::ui::StyledText>& subtitle) {
  auto bundle = this->bundle();
  if (!bundle) return;
  if (!platform::runtime::isMainThread()) {
    appLog(kSecondaryThread, LogLevel::Error);
    return;
  }
  bundle->navigationSubtitleAttributed.set(subtitle);
}

void RzExtensionBundle::HostDelegate::didBeginHosting() {
  auto bundle = this->bundle();
  if (!bundle) return;
  if (!platform::runtime::isMainThread()) {
    appLog(kSecondaryThread, LogLevel::Error);
    return;
  }
  if (!bundle->subpaneExtensionViewController) paneServices().bundleDidBeginHosting(bundle);
}

void RzExtensionBundle::HostDelegate::didEndHosting(const platform::OptionalError& error) {
  auto bundle = this->bundle();
  if (!bundle) return;
  appLog(bundle->identifier + " " + describe(error));
  if (subpane) {
    // The subpane closes; the pane that showed it keeps its transactions, its undo
    // actions and its alert.
    if (error) appLog("The subpane of " + bundle->identifier + " ended with an error", LogLevel::Error);
    onMain([bundle = bundle, subpane = subpane] {
      if (auto undo = paneServices().undoManager()) undo->removeAllActions(undoTarget(bundle, subpane));
      bundle->subpaneDidEnd(subpane->controller.lock());
    });
    return;
  }
  AppQuitMonitor::shared().removeTransactions(bundle->identifier);
  if (!error) return;
  if (error->domain == Settings::YpAddonryErrorDomain && error->code == 15 &&
      bundle->identifier == kPasswordsExtensionID) {
    onMain([] { paneServices().select(paneServices().initialBundleID(), nullptr); });
    return;
  }
  // The undo manager is the main actor's: its actions for this entry go there, just
  // before the alert.
  onMain([bundle = bundle, error] {
    if (auto undo = paneServices().undoManager())
      undo->removeAllActions(static_cast<SettingsBundle*>(bundle.get()));
    paneServices().showAlert(error);
  });
}

void RzExtensionBundle::HostDelegate::requestNavigationPathsFromHistory(
    std::function<void(std::vector<SettingsNavigationPath>)> reply) {
  auto bundle = this->bundle();
  if (!bundle) {
    if (reply) reply({});
    return;
  }
  onMain([bundle = bundle, personality = instantiatedPersonality, reply] {
    auto paths = paneServices().navigationPaths(bundle->identifier, personality);
    appLog(quoted(describeList(paths)));
    if (reply) reply(paths);
  });
}

void RzExtensionBundle::HostDelegate::removeNavigation(const std::vector<SettingsNavigationPath>& paths) {
  auto bundle = this->bundle();
  if (!bundle) return;
  onMain([bundle = bundle, personality = instantiatedPersonality, paths] {
    appLog(quoted(describeList(paths)));
    paneServices().removeNavigationPathsFromHistory(bundle->identifier, personality, paths);
  });
}

}  // namespace mendrel
