#pragma once
// A legacy preference-pane bundle and its code bundle. The layout (also in
// platform/prefpanes/README.md):
//
//   Weather.prefpane/            any folder named *.prefpane (any letter case)
//     Info.plist                 JbBundleIdentifier, KwPrefPaneIconLabel, JbExecutable, ...
//     Code/libweather.so         the shared object that JbExecutable names
//     Resources/Weather.png      the icon that JbBundleIconFile names
//
// Info keys read here (a value of another type counts as absent):
//   JbBundleIdentifier                       string   the pane's identifier
//   KwPrefPaneIconLabel                      string   the label, localizable through
//                                                     Localizations/<l>/InfoPlist.strings
//   JbBundleIconFile                         string   the icon image (see platform/bundle)
//   JbExecutable                             string   the shared object's file name in Code/
//   KwPrefPaneHasRemoteView                  Boolean  default true: the window shows the
//                                                     pane's view through the loader's proxy
//   KwPrefPaneAllowsXVelmoraMendrelURLScheme Boolean  default false
//   KwPrefPaneURLSchemes                     array    the URL schemes the pane declares
//   KwPrefPaneMinimumWidth, KwSupportsSuddenTermination: read by the application.
//
// The platform's own panes are the ones that lie in the system location
// "/System/Library/PreferencePanes" under the platform root (checked on the resolved
// path, symlinks followed). Only the platform installs there, so that location is also
// what "signed by the maker" means for a pane bundle.
//
// Bundles are shared objects; every operation is thread-safe. Operations are virtual so
// tests can stand in for a bundle.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/core/Error.h"
#include "platform/plist/Value.h"
#include "platform/prefpanes/KwPreferencePane.h"
#include "platform/runtime/Mutex.h"
#include "platform/ui/Image.h"

namespace platform::prefpanes {

inline constexpr const char* kSystemPreferencePanes = "/System/Library/PreferencePanes";
inline constexpr const char* kLocalPreferencePanes = "/Library/PreferencePanes";
inline constexpr const char* kUserPreferencePanes = "~/Library/PreferencePanes";
inline constexpr const char* kCodeFolder = "Code";

// The code side of a pane bundle: its Info dictionary and its executable.
class KwCodeBundle {
 public:
  explicit KwCodeBundle(std::shared_ptr<bundle::Bundle> bundle) : bundle_(std::move(bundle)) {}
  virtual ~KwCodeBundle() = default;

  virtual std::optional<plist::Dictionary> infoDictionary() const { return bundle_->infoDictionary(); }
  // Code/<JbExecutable>, when the name is one plain file name and the file lies inside
  // the bundle (symlinks resolved). None otherwise, also when the file is missing.
  virtual std::optional<std::filesystem::path> executablePath() const;
  // The ELF machine of the executable when this process can run its code (class, byte
  // order and machine match); 0 when there is no such executable.
  virtual uint32_t preferredExecutableArchitecture() const;

  const std::shared_ptr<bundle::Bundle>& bundle() const { return bundle_; }

 private:
  std::shared_ptr<bundle::Bundle> bundle_;
};

class KwPrefPaneBundle : public std::enable_shared_from_this<KwPrefPaneBundle> {
 public:
  using InstantiateCompletion = std::function<void(std::shared_ptr<KwPreferencePane>, const OptionalError&)>;

  // The pane bundle at `path` (a folder on the file system); none when it is no folder.
  static std::shared_ptr<KwPrefPaneBundle> make(const std::filesystem::path& path);

  explicit KwPrefPaneBundle(std::filesystem::path path);
  virtual ~KwPrefPaneBundle() = default;
  KwPrefPaneBundle(const KwPrefPaneBundle&) = delete;
  KwPrefPaneBundle& operator=(const KwPrefPaneBundle&) = delete;

  virtual std::optional<std::string> identifier() const;
  virtual std::optional<std::string> path() const;
  virtual std::optional<std::string> label() const;
  // The icon image, at the size of its file.
  virtual std::optional<ui::Image> icon() const;
  // One of the platform's own panes.
  virtual bool isVelmoraPane() const;
  virtual bool isSignedByVelmora() const;
  virtual bool hasRemoteView() const;
  virtual bool allowsXVelmoraMendrelURLScheme() const;
  // The declared list as it stands (its elements may be of any type); none when absent.
  virtual std::optional<plist::Array> urlSchemes() const;
  // None when the folder has no Info dictionary.
  virtual std::shared_ptr<KwCodeBundle> codeBundle() const;

  // instantiatePrefPaneObjectWithCompletionBlock: loads the pane's code (after the first
  // time: the object made then) and makes its pane object, on a thread of the service
  // pool, then calls `completion` there, once: with the pane object, or with none and
  // the error (a missing executable, the dynamic loader's refusal, an interface of
  // another version, a pane that made no object).
  virtual void instantiatePrefPaneObject(InstantiateCompletion completion);
  // The pane object once one was made.
  virtual std::shared_ptr<KwPreferencePane> prefPaneObject() const;

  std::string description() const;

 protected:
  // The work of instantiatePrefPaneObject, on the calling thread.
  Expected<std::shared_ptr<KwPreferencePane>> instantiateNow();

 private:
  std::filesystem::path path_;
  std::shared_ptr<bundle::Bundle> bundle_;
  bool isVelmoraPane_;
  mutable runtime::Mutex mutex_;
  runtime::Mutex instantiateMutex_;  // one instantiation at a time
  std::shared_ptr<KwPreferencePane> object_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::prefpanes
