/*
 * Decides what opening a pane bundle leads to and carries out the removal of installed ones. An
 * open runs through insert, which holds the single dialog slot on the main actor, into decide,
 * which reads the bundle off the main actor and ends in a decline, a hand-off, an alert or a
 * filled dialog. A removal runs from uninstallBundle through uninstall, goes straight to the Trash
 * or by way of the privileged helper, and ends in finishUninstalling. The dialog fields are shared
 * by both dialogs and by removals, so they are written on the main actor and each removal also
 * carries its own copies of what it needs.
 */
#include "app/install/InstallAssistant.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/Shared/AppLog.h"
#include "app/Shared/Utilities.h"
#include "app/alerts/AlertManager.h"
#include "app/alerts/DisplayText.h"
#include "app/install/helper/InstallHelperProtocol.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSign.h"
#include "platform/core/Platform.h"
#include "platform/files/FileSystem.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/privileged/PeerFiles.h"
#include "platform/sound/SystemSound.h"
#include "platform/system/SystemVersion.h"
#include "platform/system/URL.h"
#include "platform/trash/Trash.h"

namespace mendrel {

namespace fs = std::filesystem;
using platform::OptionalError;
using platform::runtime::MainActor;
using platform::runtime::Task;
using platform::ui::Text;

namespace {

// Interaction is allowed, so copying the right may ask the user; this is how a cancelled error can
// reach finishUninstalling.
constexpr platform::authorization::Flags kInstallRightFlags = platform::authorization::kInteractionAllowed |
                                                              platform::authorization::kExtendRights |
                                                              platform::authorization::kPreAuthorize;

// Works on its own copy. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The last path component of a path as a URL names it: a trailing "/" is dropped.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/Quiet.prefPane/" gives "Quiet.prefPane". A lone "/" survives the loop and gives an empty
  // name, which isValidName refuses.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path extension of a last component: the text after its last ".", none for a
// name that only starts with one.
std::string extensionOf(const std::string& name) {
  // "Quiet.prefPane" gives "prefPane"; ".prefPane", "Quiet." and ".." all give an empty extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot + 1);
}

// One plain component: not empty, ".", ".."; no "/" and no NUL.
bool isValidName(const std::string& name) {
  // The name is appended to the install folders, so a "/" or ".." would make a candidate point
  // outside its folder, and a NUL would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Whether the bundle's signature verifies against the maker's requirement.
bool isSignedByMaker(const fs::path& location) {
  namespace cs = platform::codesign;
  // Each failing step, from missing requirement data to an invalid signature, answers false, so a
  // bundle that cannot be verified is handled as another developer's.
  auto data = cs::extensionRequirementData();
  if (!data) return false;
  auto requirement = cs::makeRequirement(*data);
  if (requirement.status != cs::kSuccess) return false;
  auto code = cs::makeStaticCode(location);
  if (code.status != cs::kSuccess) return false;
  return cs::checkValidity(*code.code, cs::kBasicValidation, requirement.requirement.get()) == cs::kSuccess;
}

// A missing dictionary, a missing key and a value that is not a string all come out as nullopt, so
// callers have one case to handle.
std::optional<std::string> stringValue(const std::optional<platform::plist::Dictionary>& dictionary,
                                       const char* key) {
  if (!dictionary) return std::nullopt;
  auto it = dictionary->find(key);
  if (it == dictionary->end()) return std::nullopt;
  if (auto text = it->second.string()) return *text;
  return std::nullopt;
}

// The localized "JbBundleName", else the Info dictionary's.
std::optional<std::string> bundleName(const platform::bundle::Bundle& bundle) {
  // Only the first preferred localization is asked. If it has no such string, the Info dictionary
  // decides, not the next localization.
  auto preferred = bundle.preferredLocalizations();
  if (!preferred.empty()) {
    if (auto name =
            stringValue(bundle.localizationInfoValues(preferred.front(), {"JbBundleName"}), "JbBundleName"))
      return name;
  }
  return stringValue(bundle.infoDictionary(), "JbBundleName");
}

// A key that embeds text of the bundle: shown only when the application translates it,
// else the fixed key of its kind; never formatted.
Text keyedText(const std::string& key, const std::string& fallbackKey) {
  // The lookup comes first because the key may hold a name or version from the bundle that has no
  // translation; the fallback key depends on the module name alone.
  return Text::localized(hasLocalizedString(key) ? key : fallbackKey);
}

// Gives the real location of a path written as the system names it. Keep the original string for
// anything shown to the user.
fs::path resolved(const std::string& systemPath) {
  return platform::Platform::current().paths().resolve(systemPath);
}

// The path as the system names it: below the platform root with a leading "/", the
// folders on the way resolved (the item itself is not followed).
std::string rootRelative(const fs::path& path) {
  // With the root at "/tmp/r", "/tmp/r/Library/PreferencePanes/Quiet.prefPane" becomes
  // "/Library/PreferencePanes/Quiet.prefPane", the form that uninstall tests for its "/Library/"
  // prefix.
  std::error_code e;
  fs::path parent = fs::weakly_canonical(path.parent_path(), e);
  // If the parent cannot be resolved, its path is only tidied as text. This has to come before the
  // next call, which reuses the same error code.
  fs::path real = (e ? path.parent_path().lexically_normal() : parent) / path.filename();
  fs::path root = fs::weakly_canonical(platform::Platform::current().paths().root, e);
  if (e || root == "/") return real.string();
  fs::path relative = real.lexically_relative(root);
  // A relative path that begins with ".." lies outside the root, so the full path is returned
  // unchanged.
  if (relative.empty() || *relative.begin() == "..") return real.string();
  return "/" + relative.string();
}

std::string fileURLOf(const fs::path& path) {
  std::error_code e;
  // symlink_status does not follow links, so a link to a folder gets the File kind, as does an
  // item whose status cannot be read.
  bool directory = fs::is_directory(fs::symlink_status(path, e));
  return platform::system::fileURL(
      path, directory ? platform::system::PathKind::Directory : platform::system::PathKind::File);
}

// The helper's status becomes the code in this assistant's own domain, so it cannot be mistaken
// for an authorization code of the same number.
platform::Error helperError(installhelper::Status status) {
  return platform::Error(
      kInstallAssistantErrorDomain, status,
      "The operation could not be completed. (install assistant error " + std::to_string(status) + ".)");
}

// Failures found on this side of the helper all share the code -1; only the text tells them apart.
platform::Error removalError(const std::string& text) {
  return platform::Error(kInstallAssistantErrorDomain, -1, text);
}

}  // namespace

// The instance is looked up in the current Platform at each call, not kept in a static here.
InstallAssistant& InstallAssistant::shared() {
  return *platform::Platform::current().installed<InstallAssistant>("InstallAssistant::shared()");
}

// The hand-off may be empty; decide tests it before calling it, and the dialogs get a copy as
// finishInstall.
InstallAssistant::InstallAssistant(HandOff openInstalledPane)
    : openInstalledPane_(std::move(openInstalledPane)) {}

// --- Installation ---------------------------------------------------------------------

Task<bool> InstallAssistant::insert(std::string bundleURL) {
  // Nothing suspends between this hop and the claim below, so two opens cannot both find the slot
  // free.
  co_await MainActor{};
  auto path = platform::system::filePathFromURL(bundleURL);
  if (!path) co_return false;
  // dialogClaimed_ covers the time until a dialog is up, and the published flags cover the time
  // after that. Both are needed to see the slot as taken.
  bool busy =
      dialogClaimed_ || showInstallDialog.get() || showReplaceDialog.get() || showInstallingDialog.get();
  if (!busy) dialogClaimed_ = true;
  std::string name = lastComponent(*path);
  // The extension is looked up in lower case, so "Quiet.prefPane" is searched as "prefpane".
  std::optional<ExtensionConfiguration> configuration =
      co_await ExtensionMap::shared().configuration(lowercased(extensionOf(name)));
  co_await MainActor{};
  // An open that found the slot taken never claimed it, so both returns here leave dialogClaimed_
  // alone. A file without a configuration is still declined, which lets the pane centre go on with
  // it.
  if (busy) {
    if (!configuration) co_return false;
    AlertManager::shared().show(nullptr, Text::localized("INSTALL_ASSISTANT_DIALOG_OPEN_TITLE"),
                                Text::localized("INSTALL_ASSISTANT_DIALOG_OPEN_DESC %@", {name}));
    co_return true;
  }
  // decide may end on the concurrent executor, so the hop back has to come before the claim is
  // cleared.
  bool handled = co_await decide(*path, std::move(configuration));
  co_await MainActor{};
  // A dialog that came up holds the slot through its flag from here on.
  dialogClaimed_ = false;
  co_return handled;
}

// The declines come first and show nothing, so false means that nothing has been presented. Past
// the bundle name check every path ends in true, after an alert, a hand-off or a dialog.
Task<bool> InstallAssistant::decide(std::string path, std::optional<ExtensionConfiguration> configuration) {
  if (!configuration) co_return false;
  // Reading the bundle and checking its signature stay off the main actor. Each branch below hops
  // back before it touches dialogs, alerts or the hand-off.
  co_await platform::runtime::concurrentExecutor();
  std::string last = lastComponent(path);
  if (!isValidName(last)) co_return false;
  auto bundle = platform::bundle::Bundle::open(path);
  if (!bundle) co_return false;
  auto identifier = bundle->identifier();
  if (!identifier) co_return false;
  // The module name is the prefix of most text keys used below, such as
  // "PreferencePanes_INSTALL_ASSISTANT_CAPTION", so there is no dialog without it.
  if (!configuration->moduleName) co_return false;
  const std::string moduleName = *configuration->moduleName;
  auto name = bundleName(*bundle);
  if (!name) co_return false;

  auto info = bundle->infoDictionary();
  auto minimum = stringValue(info, "WbMinimumSystemVersion");
  auto product = platform::system::operatingSystemProductVersion();
  // The check blocks only when both versions are known and the system's is strictly lower; a
  // bundle without a minimum, or with one equal to the system's version, goes on.
  if (minimum && product && versionNumber(*product) < versionNumber(*minimum)) {
    co_await MainActor{};
    AlertManager::shared().show(
        nullptr, Text::localized(moduleName + "_INSTALL_ASSISTANT_MIN_VERS_TITLE"),
        keyedText(moduleName + "_INSTALL_ASSISTANT_MIN_VERS_DESC_" + *minimum + "_" + *product,
                  moduleName + "_INSTALL_ASSISTANT_MIN_VERS_DESC"));
    co_return true;
  }

  // This is the signature of the opened bundle; that of an installed copy is not looked at.
  bool isMakers = isSignedByMaker(bundle->location());
  enum class Place { system, local, shared };
  struct Candidate {
    Place place;
    fs::path path;
    std::string systemPath;
  };
  // The order decides which copy counts when several exist: system, then local, then shared. A
  // system copy thus leads to the conflict alert even if a local copy could be replaced.
  std::vector<Candidate> candidates;
  if (configuration->systemInstallPath)
    candidates.push_back({Place::system, resolved(*configuration->systemInstallPath) / last,
                          *configuration->systemInstallPath + "/" + last});
  if (configuration->localInstallPath)
    candidates.push_back({Place::local, resolved(*configuration->localInstallPath) / last,
                          *configuration->localInstallPath + "/" + last});
  if (configuration->sharedInstallPath)
    candidates.push_back({Place::shared, resolved(*configuration->sharedInstallPath) / last,
                          *configuration->sharedInstallPath + "/" + last});
  std::optional<Candidate> existing;
  for (const Candidate& candidate : candidates) {
    // `last` is one plain component, so each candidate lies directly in its folder; a
    // link there counts as an item and is never followed.
    std::error_code e;
    // A dangling link also counts as present, while a candidate whose status cannot be read is
    // passed over.
    if (fs::exists(fs::symlink_status(candidate.path, e))) {
      existing = candidate;
      break;
    }
  }
  HandOff handOff = openInstalledPane_;
  // With no copy in any configured place, the bundle is new and the install dialog is offered.
  if (!existing) {
    co_await MainActor{};
    presentInstallDialog(path, *identifier, handOff, *configuration, moduleName, *name,
                         isMakers ? IsMakers::yes : IsMakers::no);
    co_return true;
  }
  std::error_code e;
  bool isLink = fs::is_symlink(fs::symlink_status(existing->path, e));
  // equivalent follows links, so links are ruled out first; otherwise a link in the install folder
  // that points at the opened bundle would pass for the installed copy. An error counts as a
  // different file.
  bool sameFile = !isLink && fs::equivalent(existing->path, path, e) && !e;
  if (sameFile) {
    co_await MainActor{};
    // The hand-off gets the path in the install folder, not the one that was opened, so a bundle
    // reached through a linked folder opens under its usual path.
    if (handOff) handOff(existing->path.string(), *identifier);
    co_return true;
  }
  // This comes before any version is compared, so even a newer bundle is refused when the copy is
  // in the system place or the opened bundle is the maker's.
  if (existing->place == Place::system || isMakers) {
    co_await MainActor{};
    AlertManager::shared().show(nullptr,
                                keyedText(moduleName + "_INSTALL_ASSISTANT_VELMORA_CONFLICT_TITLE_" + *name,
                                          moduleName + "_INSTALL_ASSISTANT_VELMORA_CONFLICT_TITLE"),
                                keyedText(moduleName + "_INSTALL_ASSISTANT_VELMORA_CONFLICT_DESC_" + *name,
                                          moduleName + "_INSTALL_ASSISTANT_VELMORA_CONFLICT_DESC"));
    co_return true;
  }
  // A link is not opened even when it leads to a good bundle; it ends in the same alert as an item
  // that is no bundle. The alert shows the path as configured, not the resolved one.
  auto installed = isLink ? nullptr : platform::bundle::Bundle::open(existing->path);
  if (!installed) {
    co_await MainActor{};
    AlertManager::shared().show(
        nullptr, Text::localized("INSTALL_ASSISTANT_OPEN_FAILED_TITLE"),
        Text::localized("INSTALL_ASSISTANT_OPEN_FAILED_DESC %@", {existing->systemPath}));
    co_return true;
  }
  // A missing version becomes an empty string, which ranks below "1.0", so an installed copy
  // without a version is called older.
  std::string newVersion = bundleVersion(*bundle).value_or("");
  std::string installedVersion = bundleVersion(*installed).value_or("");
  co_await MainActor{};
  presentReplaceDialog(newVersion, installedVersion, moduleName,
                       existing->place == Place::shared ? InstalledIsShared::yes : InstalledIsShared::no,
                       handOff, *configuration, *identifier, path);
  co_return true;
}

// Fills the fields the dialog reads and raises its flag last. Must run on the main actor, with the
// slot held by the caller.
void InstallAssistant::presentInstallDialog(const std::string& path, const std::string& identifier,
                                            HandOff handOff, const ExtensionConfiguration& configuration,
                                            const std::string& moduleName, const std::string& name,
                                            IsMakers isMakers) {
  installPath = path;
  installMessage = "";
  installShared.set(false);
  bundleID = identifier;
  finishInstall = std::move(handOff);
  installConfiguration = configuration;
  // Another developer's bundle lets the user choose the shared place and starts with it off. The
  // maker's bundle hides the choice and is set to shared.
  if (isMakers == IsMakers::no) {
    installMessage = fillPlaceholders(localizedString(moduleName + "_INSTALL_ASSISTANT_CAPTION"), {name});
    installShowShared = true;
  } else {
    installMessage = fillPlaceholders(localizedString(moduleName + "_INSTALL_ASSISTANT_CAPTION_A"), {name});
    installShowShared = false;
    installShared.set(true);
  }
  // Raised after all the fields, since an observer that reacts to the flag reads them.
  showInstallDialog.set(true);
}

// Leaves installShowShared as it was; only the install dialog sets it.
void InstallAssistant::presentReplaceDialog(const std::string& newVersion,
                                            const std::string& installedVersion,
                                            const std::string& moduleName,
                                            InstalledIsShared installedIsShared, HandOff handOff,
                                            const ExtensionConfiguration& configuration,
                                            const std::string& identifier, const std::string& path) {
  // Versions are compared as numbers: installed 1.0 against new 2.0 takes title 1, installed 3.1
  // against 3.0.9 takes title 2, and 1.0 against 1.0.0 takes the plain title.
  int64_t installed = versionNumber(installedVersion);
  int64_t fresh = versionNumber(newVersion);
  const char* literal = installed < fresh   ? "_INSTALL_ASSISTANT_EXISTS_TITLE_1"
                        : fresh < installed ? "_INSTALL_ASSISTANT_EXISTS_TITLE_2"
                                            : "_INSTALL_ASSISTANT_EXISTS_TITLE";
  installMessage = localizedString(moduleName + literal);
  // Starts from where the installed copy lies, so a copy in the shared place has the shared option
  // on.
  installShared.set(installedIsShared == InstalledIsShared::yes);
  finishInstall = std::move(handOff);
  installConfiguration = configuration;
  bundleID = identifier;
  installPath = path;
  showReplaceDialog.set(true);
}

// Lowers only the flags that are up and leaves the other fields in place. dialogClaimed_ is not
// touched, so a decision still under way keeps the slot.
void InstallAssistant::dismissDialogs() {
  if (showInstallDialog.get()) showInstallDialog.set(false);
  if (showReplaceDialog.get()) showReplaceDialog.set(false);
  if (showInstallingDialog.get()) showInstallingDialog.set(false);
}

// --- Removal --------------------------------------------------------------------------

void InstallAssistant::connectToInstallHelper(std::function<void()> preStep, HelperCompletion completion) {
  // Created at first use and then kept for later removals. The task holds its own reference, so it
  // does not read the member from another executor.
  if (!authorization) authorization = platform::authorization::Authorization::create();
  auto held = authorization;
  platform::runtime::concurrentExecutor().post(
      [held, preStep = std::move(preStep), completion = std::move(completion)] {
        // The right is obtained before anything else, so a refusal or a cancel ends here with no
        // connection opened and preStep not run.
        if (auto error = held->copyRights(installhelper::kInstallRight, kInstallRightFlags)) {
          completion(nullptr, std::nullopt, std::move(error));
          return;
        }
        // runSync waits for preStep to end, so its work on the main actor is done before the
        // helper is contacted.
        if (preStep) platform::runtime::current().runSync(platform::runtime::mainExecutor(), preStep);
        auto connection = platform::ipc::ServiceConnection::connect(installhelper::kServiceName);
        if (!connection) {
          completion(nullptr, std::nullopt, connection.error());
          return;
        }
        // The external form may be empty even though a connection exists, so the completion has to
        // check both.
        completion(*connection, held->makeExternalForm(), std::nullopt);
      });
}

void InstallAssistant::uninstall(std::string url, UninstallCompletion completion) {
  // Every end of the removal comes back to the main actor, once.
  auto complete = [completion = std::move(completion)](OptionalError error) {
    // Failures found at once are posted as well, so the callback does not run inside the caller's
    // own call to uninstall.
    platform::runtime::mainExecutor().post([completion, error = std::move(error)] { completion(error); });
  };
  auto filePath = platform::system::filePathFromURL(url);
  if (!filePath) {
    complete(removalError("The bundle's location is not a file URL: " + url));
    return;
  }
  fs::path path(*filePath);
  // The prefix must stand at the very start and end in "/", so
  // "/home/tester/Library/PreferencePanes" and "/LibraryOld" take the direct way to the Trash.
  if (!startsWith(rootRelative(path), "/Library/")) {
    platform::runtime::concurrentExecutor().post([path, complete] {
      auto trashed = platform::trash::Trash::shared().trashItem(path);
      complete(trashed ? OptionalError() : OptionalError(trashed.error()));
    });
    return;
  }
  // The helper moves the bundle into a folder of this removal alone, inside the user's
  // replacement folder, so removals of bundles of one name never meet.
  auto replacement = platform::privileged::userReplacementDirectory(::geteuid());
  // Each step runs only if the one before it worked, and the first error is kept for the message.
  // folder is filled by the last step, so it may be used only past the check below.
  std::error_code e;
  fs::path folder;
  if (replacement) e = platform::files::createPrivateDirectories(*replacement);
  if (replacement && !e) e = platform::privileged::makeRemovalDirectory(*replacement, folder);
  if (!replacement || e) {
    complete(removalError("No folder to take the bundle out of its place" +
                          (replacement ? ": " + replacement->string() + ": " + e.message() : std::string())));
    return;
  }
  // The bundle keeps its own name inside the removal's folder; lastComponent drops the trailing
  // "/" that a folder's path may carry.
  fs::path destination = folder / lastComponent(path.string());
  uninstallViaHelper(url, path.string(), destination.string(), complete);
}

void InstallAssistant::uninstallViaHelper(const std::string& url, const std::string& source,
                                          const std::string& destination,
                                          const UninstallCompletion& completion) {
  // The same effective user chose the replacement folder in uninstall, so the request and the
  // destination agree.
  uid_t user = ::geteuid();
  // The removal's folder goes with every end but the one that leaves the bundle in it.
  enum class Folder { remove, keepWithBundle };
  // fs::remove deletes a folder only when it is empty, so a bundle still inside is not lost, and a
  // failure here does not hide the removal's own result.
  auto finish = [completion, folder = fs::path(destination).parent_path()](OptionalError error, Folder what) {
    std::error_code ignored;
    if (what == Folder::remove) fs::remove(folder, ignored);
    completion(std::move(error));
  };
  connectToInstallHelper(nullptr, [url, source, destination, finish, user](
                                      std::shared_ptr<platform::ipc::ServiceConnection> connection,
                                      std::optional<platform::authorization::ExternalForm> data,
                                      OptionalError error) {
    if (error) {
      finish(std::move(error), Folder::remove);
      return;
    }
    // A connection without an external form is of no use for the request and has to be closed
    // here, as the regular close comes only after the call.
    if (!connection || !data) {
      if (connection) connection->invalidate();
      finish(removalError(connection ? "The authorization could not be passed to the install helper."
                                     : "The install helper could not be reached."),
             Folder::remove);
      return;
    }
    installhelper::UninstallRequest request{source, destination, std::string(data->begin(), data->end()),
                                            user};
    auto reply = connection->call(installhelper::encode(request));
    // Closed before the reply is looked at, so every end below leaves no connection open.
    connection->invalidate();
    if (!reply) {
      finish(reply.error(), Folder::remove);
      return;
    }
    // An empty result means the reply was not a status at all, which is told apart from a status
    // that reports a failure.
    auto status = installhelper::decodeStatus(*reply);
    if (!status) {
      finish(removalError("The install helper does not serve the install protocol."), Folder::remove);
      return;
    }
    if (*status != installhelper::kSuccess) {
      finish(helperError(*status), Folder::remove);
      return;
    }
    // Only after the helper's success is the bundle at destination, and only then is it moved to
    // the Trash from there.
    auto trashed = platform::trash::Trash::shared().trashItem(destination);
    if (!trashed) {
      // The helper has moved it out of its place already; the user must know where it is.
      finish(removalError("The bundle was taken out of " + source +
                          " but could not be moved to the Trash; it is at " + destination + ": " +
                          trashed.error().localizedDescription),
             Folder::keepWithBundle);
      return;
    }
    appLog("Uninstalled '" + url + "' to '" + fileURLOf(*trashed) + "' via '" + fileURLOf(destination) + "'",
           LogLevel::Info);
    finish(std::nullopt, Folder::remove);
  });
}

// The checks finish before anything is queued, so false means nothing was started. True says only
// that the removal is queued; its outcome arrives through finishUninstalling.
Task<bool> InstallAssistant::uninstallBundle(std::string url, std::function<void()> finish) {
  auto filePath = platform::system::filePathFromURL(url);
  if (!filePath) co_return false;
  auto bundle = platform::bundle::Bundle::open(*filePath);
  if (!bundle) co_return false;
  auto identifier = bundle->identifier();
  if (!identifier) co_return false;
  // Keeps the assistant alive until the queued work and its callbacks are done. It requires that
  // the assistant is owned by a shared_ptr.
  auto self = shared_from_this();
  std::string id = *identifier;
  platform::runtime::mainExecutor().post([self, url, id, finish = std::move(finish)] {
    // Numbers start at 1, so the initial 0 in finishOwner_ matches no removal. The members show
    // the latest removal, while the captured id and finish stay with this one.
    uint64_t removal = ++self->removals_;
    self->bundleID = id;
    self->finishUninstall = finish;
    self->finishOwner_ = removal;
    self->uninstall(url, [self, url, id, removal, finish](OptionalError error) {
      self->finishUninstalling(error, url, id, removal, finish);
    });
  });
  co_return true;
}

void InstallAssistant::finishUninstalling(const OptionalError& error, const std::string& url,
                                          const std::string& identifier, uint64_t removal,
                                          const std::function<void()>& finish) {
  if (error) {
    // Domain and code must both match, since another domain may use the same number. A cancel ends
    // quietly, with no alert, sound or callback.
    if (error->domain == platform::authorization::kErrorDomain &&
        error->code == platform::authorization::kCanceled)
      return;
    AlertManager::shared().show(error);
    return;
  }
  auto path = platform::system::filePathFromURL(url);
  // The extension is compared in lower case, so "Quiet.prefPane" counts as a legacy pane; other
  // kinds skip the legacy cache.
  if (path && lowercased(extensionOf(lastComponent(*path))) == "prefpane")
    platform::prefpanes::KwPrefPanesCenter::shared().removeBundleIDFromCache(identifier);
  platform::sound::SystemSound::shared().play(platform::sound::kMoveToTrashSound);
  // Calls the callback carried by this removal, because the member may by now hold that of a later
  // one.
  if (finish) finish();
  // If removals 1 and 2 were started and 1 ends first, finishOwner_ is 2, so the callback of 2
  // stays in place.
  if (finishOwner_ == removal) finishUninstall = nullptr;
}

// --- Description ----------------------------------------------------------------------

std::vector<std::string> describeInstallDialogs() {
  auto& assistant = InstallAssistant::shared();
  std::vector<std::string> lines;
  // Both dialogs read the same fields, so their lines differ only in the label.
  auto state = [&](const char* what) {
    return std::string(what) + ": \"" + assistant.installMessage + "\" path=" + assistant.installPath +
           " showShared=" + (assistant.installShowShared ? "1" : "0") +
           " shared=" + (assistant.installShared.get() ? "1" : "0");
  };
  if (assistant.showInstallDialog.get()) lines.push_back(state("install dialog"));
  if (assistant.showReplaceDialog.get()) lines.push_back(state("replace dialog"));
  if (assistant.showInstallingDialog.get()) lines.push_back("installing dialog");
  return lines;
}

}  // namespace mendrel
