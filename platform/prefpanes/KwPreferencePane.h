#pragma once
// A legacy pane object: what the loader made from a pane bundle's code, and the messages
// of the legacy pane protocol that reach it.
//
// The loader's objects forward each message to the pane's C interface
// (platform/prefpanes/PaneInterface.h). This base class answers every message itself as
// a pane with nothing to say would (ready at once, may be left now, reload succeeds), so
// tests can derive doubles from it.
//
// Threads: messages are sent one at a time (the main actor, or the thread of a loader
// completion). Replies, error handlers and reload completions run on the thread the pane
// answers on, which may be any thread; each runs at most once. A pane object lives as
// long as someone holds it; the loader keeps the one of each pane bundle for the
// process.
//
// Unselecting later: a pane that answered `kUnselectLater` announces its decision with
// `replyToShouldUnselect(proceed)`, which posts kKwPreferencePaneDoUnselectNotification
// (proceed) or kKwPreferencePaneCancelUnselectNotification on the process's
// notification centre, with this object as the sender, on the calling thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/core/Error.h"
#include "platform/ui/View.h"

namespace platform::prefpanes {

inline constexpr const char* kKwPreferencePaneDoUnselectNotification =
    "KwPreferencePaneDoUnselectNotification";
inline constexpr const char* kKwPreferencePaneCancelUnselectNotification =
    "KwPreferencePaneCancelUnselectNotification";
// Distributed notifications of pane availability (their object is the pane identifier).
inline constexpr const char* kKwPreferencePrefPaneIsAvailableNotification =
    "KwPreferencePrefPaneIsAvailableNotification";
inline constexpr const char* kKwPreferencePrefPaneUnavailableNotification =
    "KwPreferencePrefPaneUnavailableNotification";

// Answers of shouldUnselect(); a pane may answer other numbers, which mean nothing.
enum KwPreferencePaneUnselectReply : int64_t {
  kUnselectCancel = 0,
  kUnselectNow = 1,
  kUnselectLater = 2,
};

class KwPreferencePane {
 public:
  KwPreferencePane() = default;
  virtual ~KwPreferencePane() = default;
  KwPreferencePane(const KwPreferencePane&) = delete;
  KwPreferencePane& operator=(const KwPreferencePane&) = delete;

  // willSelectWithReply:errorHandler: exactly one of the two runs, once, when the pane
  // is ready; the error handler's error may be none.
  virtual void willSelect(std::function<void(int64_t)> reply,
                          std::function<void(const OptionalError&)> errorHandler);
  virtual void didSelect() {}
  virtual int64_t shouldUnselect() { return kUnselectNow; }
  virtual void willResignActive() {}
  virtual void willUnselect() {}
  virtual void didUnselect() {}
  // reloadMainViewWithCompletionBlock:
  virtual void reloadMainView(std::function<void(const OptionalError&)> completion);
  // revealElementForKey:
  virtual void revealElement(const std::string& forKey) {}
  // handleOpenParameter: an event descriptor's type code and flattened bytes.
  virtual void handleOpenParameter(uint32_t descriptorType, std::span<const uint8_t> data) {}
  // openDocumentAtPath:
  virtual void openDocument(const std::string& atPath) {}
  virtual std::shared_ptr<ui::View> mainView() { return nullptr; }

  // The pane's later answer to shouldUnselect (see above).
  void replyToShouldUnselect(bool proceed);
};

// The proxy pane that serves a remote-view pane's view to the window. It keeps the old
// resize behaviour unless told otherwise.
class KwVBProxyPreferencePane : public KwPreferencePane {
 public:
  void setLegacyResizeBehavior(bool on) { legacyResizeBehavior_.store(on); }
  bool legacyResizeBehavior() const { return legacyResizeBehavior_.load(); }

 private:
  std::atomic<bool> legacyResizeBehavior_{true};
};

}  // namespace platform::prefpanes
