// Pane objects that forward the legacy pane protocol to a pane's C interface.

#include <map>

#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/internal/PaneModule.h"
#include "platform/runtime/Mutex.h"

namespace platform::prefpanes::internal {
namespace {

// What the pane's host table points at: the outstanding requests and the pane object to
// name as the sender of the unselect notifications. Owned by the pane object; the pane
// must not use the table after destroy.
struct HostState {
  // The two outcomes of one request. take() removes the pair before either function runs, so at
  // most one of them is called.
  struct Pending {
    std::function<void(int64_t)> onReply;
    std::function<void(const OptionalError&)> onFail;
  };

  runtime::Mutex mutex;
  // Numbers count up from 1 and are not handed out again, so a late answer to an old request
  // cannot reach a newer one.
  QxPaneRequest next QX_GUARDED_BY(mutex) = 1;
  std::map<QxPaneRequest, Pending> pending QX_GUARDED_BY(mutex);
  KwPreferencePane* owner = nullptr;
  std::string bundlePath;
  std::optional<std::string> identifier;
  QxPaneHost host{};

  QxPaneRequest add(Pending p) {
    runtime::MutexLock lock(mutex);
    QxPaneRequest id = next++;
    pending.emplace(id, std::move(p));
    return id;
  }
  // Each request is answered once; later or unknown answers find nothing.
  std::optional<Pending> take(QxPaneRequest id) {
    // The lock covers only the lookup and removal. reply() and fail() run the callback after it is
    // released, so a callback may start another request, which locks the same mutex in add().
    runtime::MutexLock lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    return p;
  }

  static void reply(void* context, QxPaneRequest request, int64_t value) {
    auto* state = static_cast<HostState*>(context);
    if (state == nullptr) return;
    if (auto p = state->take(request)) p->onReply(value);
  }
  static void fail(void* context, QxPaneRequest request, const char* errorText) {
    auto* state = static_cast<HostState*>(context);
    if (state == nullptr) return;
    auto p = state->take(request);
    if (!p) return;
    OptionalError error;
    // A null text leaves the error empty. The willSelect handler receives it like that, while
    // reloadMainView puts an error of its own in its place.
    if (errorText != nullptr) error = Error(kErrorDomain, kPaneError, errorText);
    p->onFail(error);
  }
  static void finishUnselect(void* context, int proceed) {
    auto* state = static_cast<HostState*>(context);
    if (state != nullptr && state->owner != nullptr) state->owner->replyToShouldUnselect(proceed != 0);
  }
};

template <class Base>
class ModulePane final : public Base {
 public:
  ModulePane(const QxPaneInterface* table, std::string bundlePath, std::optional<std::string> identifier)
      : table_(table), state_(std::make_unique<HostState>()) {
    state_->owner = this;
    // The strings go into the state before c_str() is taken, because the host table points into
    // them. Pointers taken from the parameters would dangle once the constructor returns.
    state_->bundlePath = std::move(bundlePath);
    state_->identifier = std::move(identifier);
    QxPaneHost& h = state_->host;
    h.version = QX_PANE_INTERFACE_VERSION;
    h.context = state_.get();
    h.bundlePath = state_->bundlePath.c_str();
    h.identifier = state_->identifier ? state_->identifier->c_str() : nullptr;
    h.reply = &HostState::reply;
    h.fail = &HostState::fail;
    h.finishUnselect = &HostState::finishUnselect;
  }
  ~ModulePane() override {
    // destroy runs in the destructor body, before the members go, so the host table is still valid
    // during the call. pane_ is null when create failed, and then there is nothing to destroy.
    if (pane_ != nullptr) table_->destroy(pane_);
  }

  // Kept out of the constructor so that failure can be returned, and so that the object is
  // complete if the pane calls the host from inside its own create.
  bool create() {
    pane_ = table_->create(&state_->host);
    return pane_ != nullptr;
  }

  void willSelect(std::function<void(int64_t)> reply,
                  std::function<void(const OptionalError&)> errorHandler) override {
    if (table_->willSelect == nullptr) {
      reply(0);
      return;
    }
    // The request is registered before the pane hears of it, since the pane may answer from inside
    // the call and take() must find the entry by then.
    QxPaneRequest id = state_->add({std::move(reply), std::move(errorHandler)});
    table_->willSelect(pane_, id);
  }
  void didSelect() override {
    if (table_->didSelect) table_->didSelect(pane_);
  }
  int64_t shouldUnselect() override {
    // The pane's number is passed on as it is. After a "later" answer the decision arrives through
    // HostState::finishUnselect.
    return table_->shouldUnselect ? int64_t(table_->shouldUnselect(pane_)) : int64_t(kUnselectNow);
  }
  void willResignActive() override {
    if (table_->willResignActive) table_->willResignActive(pane_);
  }
  void willUnselect() override {
    if (table_->willUnselect) table_->willUnselect(pane_);
  }
  void didUnselect() override {
    if (table_->didUnselect) table_->didUnselect(pane_);
  }
  void reloadMainView(std::function<void(const OptionalError&)> completion) override {
    if (table_->reloadMainView == nullptr) {
      completion(std::nullopt);
      return;
    }
    // Both callbacks need the one completion, and moving it into the first would leave the second
    // empty, so they share it. The reply's value is ignored: any reply means success.
    auto shared = std::make_shared<std::function<void(const OptionalError&)>>(std::move(completion));
    QxPaneRequest id =
        state_->add({[shared](int64_t) { (*shared)(std::nullopt); },
                     [shared](const OptionalError& e) {
                       // A failed reload is a failure even when the pane gave no text.
                       (*shared)(e ? e : OptionalError(Error(kErrorDomain, kPaneError, "unknown error")));
                     }});
    table_->reloadMainView(pane_, id);
  }
  void revealElement(const std::string& forKey) override {
    if (table_->revealElement) table_->revealElement(pane_, forKey.c_str());
  }
  void handleOpenParameter(uint32_t descriptorType, std::span<const uint8_t> data) override {
    if (table_->handleOpenParameter)
      table_->handleOpenParameter(pane_, descriptorType, data.data(), data.size());
  }
  void openDocument(const std::string& atPath) override {
    if (table_->openDocument) table_->openDocument(pane_, atPath.c_str());
  }
  std::shared_ptr<ui::View> mainView() override {
    void* handle = table_->mainView ? table_->mainView(pane_) : nullptr;
    if (handle == nullptr) return nullptr;
    return std::make_shared<ui::ForeignView>(handle);
  }

 private:
  // Not owned: the table is static data in a shared object that stays loaded.
  const QxPaneInterface* table_;
  std::unique_ptr<HostState> state_;
  void* pane_ = nullptr;
};

template <class Base>
Expected<std::shared_ptr<KwPreferencePane>> make(const QxPaneInterface* table, const std::string& bundlePath,
                                                 const std::optional<std::string>& identifier) {
  auto pane = std::make_shared<ModulePane<Base>>(table, bundlePath, identifier);
  // On failure the shared pointer drops the new object, whose destructor skips destroy because
  // pane_ is still null.
  if (!pane->create()) {
    return Error(kErrorDomain, kCreateFailed, "the pane in " + bundlePath + " made no pane object");
  }
  return std::shared_ptr<KwPreferencePane>(std::move(pane));
}

}  // namespace

Expected<std::shared_ptr<KwPreferencePane>> makeModulePane(const QxPaneInterface* table, bool proxy,
                                                           const std::string& bundlePath,
                                                           const std::optional<std::string>& identifier) {
  return proxy ? make<KwVBProxyPreferencePane>(table, bundlePath, identifier)
               : make<KwPreferencePane>(table, bundlePath, identifier);
}

}  // namespace platform::prefpanes::internal
