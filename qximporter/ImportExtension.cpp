#include "qximporter/ImportExtension.h"

#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include "app/Shared/AppLog.h"
#include "app/Shared/ImportExtensionCore.h"
#include "app/Shared/IndexingCoordinator.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/QxIndexer+Builder.h"
#include "app/Shared/SettingsRepresentation.h"
#include "app/panes/RzBundle.h"
#include "platform/core/Platform.h"
#include "platform/core/TestSwitches.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/log/Log.h"
#include "platform/notify/Notify.h"
#include "platform/plist/Value.h"
#include "platform/prefpanes/KwPrefPanesCenter.h"
#include "platform/prefs/Store.h"
#include "platform/runtime/Mutex.h"
#include "platform/system/Locale.h"
#include "platform/system/Session.h"

namespace mendrel {

namespace search = platform::search;
namespace prefs = platform::prefs;
namespace plist = platform::plist;
namespace runtime = platform::runtime;
using platform::OptionalError;
using runtime::Continuation;
using runtime::Task;
using runtime::withContinuation;

// A note on the coroutines below: g++ 12 destroys a closure or aggregate that is built
// inside a co_await expression twice. So the closures written in co_await expressions
// capture by reference only, and the arguments of awaited calls are named objects.

namespace {

// The platform's own developer tool, indexed although it is one of the platform's panes.
constexpr const char* kLinkshaperIdentifier = "com.velmora.Linkshaper";
constexpr const char* kTimeFormat = "yyyy-MM-dd HH:mm:ssXXXXX";
// Names a notification at which a run waits before it ends its batch (a test switch).
constexpr const char* kPauseSwitch = "importer.testing.pauseBeforeBatchEnd";

struct ProcessNameHolder {
  std::string name = platform::system::processName();
};

// One formatter per run, in the current locale with its calendar and the default time
// zone. Null when ICU cannot make one; the times are then stored as "".
std::unique_ptr<icu::DateFormat> makeDateFormatter() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(platform::system::currentLocaleIdentifier().c_str());
  auto formatter =
      std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(kTimeFormat), locale, status);
  if (U_FAILURE(status)) return nullptr;
  return formatter;
}

std::string formattedNow(icu::DateFormat* formatter) {
  if (formatter == nullptr) return "";
  auto sinceEpoch = runtime::wallNow().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  icu::UnicodeString text;
  formatter->format(static_cast<UDate>(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

plist::Dictionary plistDictionary(const ImportExtension::StatusDict& statusDict) {
  plist::Dictionary out;
  for (const auto& [id, text] : statusDict) out.emplace(id, plist::Value(text));
  return out;
}

// The status values are what a run leaves for its readers: a write that fails is logged,
// and the run goes on.
void checkStatusWrite(OptionalError error) {
  if (error)
    appLog("Could not store the indexing status: " + error->localizedDescription + ".", LogLevel::Error);
}

// Lets a test hold a run in the middle: when the pause switch names a notification N,
// posts "N.paused" and waits for a post of "N.resume".
Task<void> pauseIfAsked() {
  auto name = platform::testSwitch(kPauseSwitch);
  if (!name || name->empty()) co_return;
  std::string resumeName = *name + ".resume";
  std::string pausedName = *name + ".paused";
  int token = 0;
  co_await withContinuation<void>([&](Continuation<void> c) {
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    uint32_t status = platform::notify::notify_register_dispatch(
        resumeName, &token, runtime::concurrentExecutor(), [c, resumed](int) {
          if (!resumed->exchange(true)) c.resume();
        });
    if (status != platform::notify::NOTIFY_STATUS_OK) {
      resumed->store(true);
      c.resume();
      return;
    }
    // A post that fails leaves the test waiting for it; it sees that as its own failure.
    (void)platform::notify::notify_post(pausedName);
  });
  // The registration succeeded above, so ending it cannot fail.
  (void)platform::notify::notify_cancel(token);
}

namespace ext = platform::extensions;

// The run's indexing core. While the run indexes the extensions one after another, a
// few readers on the concurrent executor work ahead in the run's order: they read each
// bundle and, for every extension whose items depend on no other's (canBuildAhead),
// also build its items. Each extension takes its own work in its turn (waiting for it if
// need be) and the log lines of that work are written at that moment, the builder's
// first question about the General pane asked where the build would have asked it. So
// the run logs, writes and returns what it would doing each step in its turn. The work
// is done without a representation or hidden anchors and taken only for calls without
// them (the run passes none); work that no call takes (a representation or a managed
// list left the extension out) is dropped with its log lines.
class ReadAheadCore final : public ImportExtensionCore {
 public:
  // Starts the readers. Called once, before the first addToIndex.
  void startReading(std::vector<ext::YpExtensionIdentity> identities) {
    state_ = std::make_shared<State>(identities.size());
    State& st = *state_;
    for (size_t i = 0; i < identities.size(); ++i) slots_.try_emplace(identities[i].bundleIdentifier(), i);
    // A few readers: more mostly wait for each other in the kernel while their heaps
    // grow, and the run and the index's queue need threads of the pool too.
    size_t readers = std::min(st.count, kReaders);
    {
      runtime::MutexLock lock(st.mutex);
      st.identities.assign(std::make_move_iterator(identities.begin()),
                           std::make_move_iterator(identities.end()));
      st.reads.resize(st.count);
      st.done.assign(st.count, false);
      st.taken.assign(st.count, false);
      st.readersLeft = readers;
    }
    for (size_t r = 0; r < readers; ++r)
      runtime::concurrentExecutor().post([state = state_] { read(state); });
  }

  // The run has come to the extension at `position` of its list: the readers may work
  // that far ahead of it, and the work of the extensions it passed without taking it
  // goes (with its log lines).
  void reached(size_t position) {
    if (!state_) return;
    State& st = *state_;
    size_t woken;
    // The run is through with the extensions it passed: their records (each bundle with
    // the tables read from it) need not live to the end of the run. They go outside the
    // lock.
    std::vector<std::optional<ext::YpExtensionIdentity>> passed;
    {
      runtime::MutexLock lock(st.mutex);
      if (position <= st.passed) return;
      for (size_t i = st.passed; i < position && i < st.count; ++i) {
        passed.push_back(std::move(st.identities[i]));
        st.identities[i].reset();
        if (st.taken[i]) continue;
        st.taken[i] = true;
        st.reads[i] = Read();
      }
      st.passed = position;
      // Parked readers go on once the run has come within half the distance they may
      // keep ahead of it, all at once: waking a reader costs the run a little time.
      woken = position + kAhead / 2 >= st.next || position >= st.count ? st.parked : 0;
      st.parked -= woken;
    }
    for (size_t r = 0; r < woken; ++r) runtime::concurrentExecutor().post([state = state_] { read(state); });
  }

  // Waits until every reader has finished, so that none outlives the run.
  Task<void> readingFinished() {
    if (!state_) co_return;
    reached(state_->count);
    co_await until(kEveryRead);
  }

  Task<void> addToIndex(search::QxSearchableIndex index, Settings::SettingsExtension setting,
                        std::shared_ptr<SettingsRepresentation> representation,
                        StatusDict& statusDict) override {
    if (auto slot = slotOf(setting); slot && !representation && !isDone(*slot)) co_await until(*slot);
    co_await ImportExtensionCore::addToIndex(std::move(index), std::move(setting), std::move(representation),
                                             statusDict);
  }

 protected:
  std::optional<std::vector<search::QxSearchableItem>> buildItems(
      const Settings::SettingsExtension& setting,
      const std::shared_ptr<SettingsRepresentation>& representation,
      const std::optional<std::vector<std::string>>& hidden) override {
    if (auto slot = slotOf(setting); slot && !representation && !hidden) {
      std::optional<Read> read;
      {
        runtime::MutexLock lock(state_->mutex);
        if (state_->done[*slot] && !state_->taken[*slot]) read = std::move(state_->reads[*slot]);
        state_->taken[*slot] = true;  // work still running is dropped when it ends
      }
      if (read && read->built) {
        if (read->askedAt) {
          // The first question in a process makes the General-pane list, which may log:
          // it is asked here, between the lines before and after it.
          read->log.release(*read->askedAt);
          (void)isGeneralPaneExtension(setting.id());
        }
        read->log.release();
        return std::move(*read->built);
      }
      if (read) {
        read->log.release();
        return itemsFrom(setting.id(), std::move(read->entries), hidden);
      }
    }
    return ImportExtensionCore::buildItems(setting, representation, hidden);
  }

 private:
  static constexpr size_t kReaders = 6;
  // How far the readers may run ahead of the run: memory holds the work of at most this
  // many extensions, however many there are.
  static constexpr size_t kAhead = 8 * kReaders;
  static constexpr size_t kEveryRead = SIZE_MAX;

  struct Read {
    std::optional<ExtensionSearchItems> entries;  // when only the bundle was read
    std::optional<std::optional<std::vector<search::QxSearchableItem>>> built;  // or built
    platform::log::HeldLog log;     // what the work logged, written when it is taken
    std::optional<size_t> askedAt;  // where in `log` the builder would first have asked
  };
  // Shared with the readers, which may end after the core.
  struct State {
    explicit State(size_t count) : count(count) {}
    const size_t count;  // extensions in the run
    runtime::Mutex mutex;
    // Each extension's identity until the run has passed it.
    std::vector<std::optional<ext::YpExtensionIdentity>> identities QX_GUARDED_BY(mutex);
    size_t next QX_GUARDED_BY(mutex) = 0;    // the next extension to read
    size_t passed QX_GUARDED_BY(mutex) = 0;  // the run is at this extension
    std::vector<Read> reads QX_GUARDED_BY(mutex);
    std::vector<bool> done QX_GUARDED_BY(mutex);
    std::vector<bool> taken QX_GUARDED_BY(mutex);
    size_t readersLeft QX_GUARDED_BY(mutex) = 0;
    size_t parked QX_GUARDED_BY(mutex) = 0;  // readers that wait for the run to come closer
    std::optional<std::pair<size_t, Continuation<void>>> waiting QX_GUARDED_BY(mutex);  // slot or kEveryRead
  };

  // Reads one extension, then posts itself again, so that a reader never keeps its pool
  // thread from the run and the index's queue for longer than one extension. A reader
  // too far ahead of the run stops until the run comes closer (`reached`).
  static void read(std::shared_ptr<State> state) {
    State& st = *state;
    size_t i;
    std::optional<ext::YpExtensionIdentity> identity;
    {
      runtime::MutexLock lock(st.mutex);
      i = st.next;
      if (i < st.count) {
        if (i >= st.passed + kAhead) {
          ++st.parked;
          return;
        }
        ++st.next;
        identity = st.identities[i];
      }
    }
    if (i < st.count) {
      Read read;
      if (identity) {
        Settings::SettingsExtension setting(std::move(*identity));
        platform::log::HeldLog::Hold hold(read.log);
        if (canBuildAhead(setting.id())) {
          BuildAheadScope scope([&read] {
            if (!read.askedAt) read.askedAt = read.log.records().size();
          });
          read.built = itemsFrom(setting.id(), searchItems(setting, nullptr), std::nullopt);
        } else {
          read.entries = searchItems(setting, nullptr);
        }
      }
      std::optional<Continuation<void>> wake;
      {
        runtime::MutexLock lock(st.mutex);
        if (!st.taken[i]) st.reads[i] = std::move(read);
        st.done[i] = true;
        if (st.waiting && st.waiting->first == i) {
          wake = st.waiting->second;
          st.waiting.reset();
        }
      }
      if (wake) wake->resume();
      runtime::concurrentExecutor().post(
          [state = std::move(state)]() mutable { ReadAheadCore::read(std::move(state)); });
      return;
    }
    std::optional<Continuation<void>> wake;
    {
      runtime::MutexLock lock(st.mutex);
      if (--st.readersLeft == 0 && st.waiting && st.waiting->first == kEveryRead) {
        wake = st.waiting->second;
        st.waiting.reset();
      }
    }
    if (wake) wake->resume();
  }

  std::optional<size_t> slotOf(const Settings::SettingsExtension& setting) const {
    if (!state_) return std::nullopt;
    auto it = slots_.find(setting.id());
    if (it == slots_.end()) return std::nullopt;
    return it->second;
  }

  // Whether the work of `slot` has ended: then the run takes it without suspending, which
  // would cost it a trip through the pool.
  bool isDone(size_t slot) {
    runtime::MutexLock lock(state_->mutex);
    return state_->done[slot];
  }

  Task<void> until(size_t slot) {
    co_await withContinuation<void>([&](Continuation<void> c) {
      bool ready;
      {
        runtime::MutexLock lock(state_->mutex);
        ready = slot == kEveryRead ? state_->readersLeft == 0 : bool(state_->done[slot]);
        if (!ready) state_->waiting.emplace(slot, c);
      }
      if (ready) c.resume();
    });
  }

  std::shared_ptr<State> state_;
  std::map<std::string, size_t> slots_;  // extension identifier -> its work
};

}  // namespace

// What one full run owns, from its start to its acknowledgement.
struct ImportExtension::Run {
  StatusDict statusDict;
  std::unique_ptr<icu::DateFormat> formatter;
  std::unique_ptr<IndexingCoordinator> coordinator;
  Ack acknowledgementHandler;
};

const search::ClientState& ImportExtension::fullIndexComplete() {
  static const search::ClientState state = [] {
    std::string_view text = "fullIndexComplete";
    return search::ClientState(text.begin(), text.end());
  }();
  return state;
}

const std::string& ImportExtension::processName() {
  return platform::Platform::current()
      .shared<ProcessNameHolder>([] { return new ProcessNameHolder(); })
      ->name;
}

ImportExtension::ImportExtension()
    : prefDomain(SettingsRepresentation::corvaneExtensionsDomainID),
      indexingDoneKey(processName() + "-indexing done"),
      indexingStatusKey(processName() + "-indexing status"),
      indexingStartTimeKey(processName() + "-indexing start time"),
      indexingCompleteTimeKey(processName() + "-indexing completed time"),
      runningAsRoleAccount(uidIsRoleAccount(platform::system::realUID())) {}

std::unique_ptr<IndexingCoordinator> ImportExtension::startIndexing(Ack& acknowledgementHandler) {
  auto coordinator = std::make_unique<IndexingCoordinator>();
  // Without a registered flag nothing would keep a second importer out: that counts as
  // busy, never as free.
  if (coordinator->indexingInProgress() || !coordinator->registered()) {
    appLog("Another process is already indexing. Skipping this one.");
    if (acknowledgementHandler) acknowledgementHandler();
    return nullptr;  // the release cancels the registration
  }
  coordinator->indexingStarted();
  return coordinator;
}

void ImportExtension::searchableIndex(search::QxSearchableIndex index,
                                      std::optional<std::vector<std::string>>,
                                      Ack withAcknowledgementHandler) {
  appLog("ImportExtension reindexAllSearchableItemsWithAcknowledgementHandler", LogLevel::Info);
  std::unique_ptr<IndexingCoordinator> coordinator = startIndexing(withAcknowledgementHandler);
  if (!coordinator) return;

  auto run = std::make_unique<Run>();
  run->formatter = makeDateFormatter();
  prefs::Store& store = prefs::store();
  checkStatusWrite(store.remove(indexingDoneKey, prefDomain, prefs::Host::Current));
  checkStatusWrite(store.remove(indexingStatusKey, prefDomain, prefs::Host::Current));
  checkStatusWrite(store.set(indexingStartTimeKey, plist::Value(formattedNow(run->formatter.get())),
                             prefDomain, prefs::Host::Current));
  checkStatusWrite(store.synchronize(prefDomain, prefs::Host::Current));

  run->coordinator = std::move(coordinator);
  run->acknowledgementHandler = std::move(withAcknowledgementHandler);
  runtime::detach(indexRun(std::move(index), std::move(run)), runtime::concurrentExecutor());
}

Task<void> ImportExtension::indexRun(search::QxSearchableIndex index, std::unique_ptr<Run> run) {
  OptionalError batchError = co_await indexPass(index, run->statusDict);
  if (batchError && search::isDamagedIndexError(*batchError)) {
    // The index kept the damaged file aside: everything again, once, into the new one.
    appLog("The search index was damaged; indexing again from the first extension.", LogLevel::Error);
    run->statusDict.clear();
    batchError = co_await indexPass(index, run->statusDict);
  }

  prefs::Store& store = prefs::store();
  if (!batchError) {
    appLog("Indexing done.");
    checkStatusWrite(store.set(indexingDoneKey, plist::Value("success"), prefDomain, prefs::Host::Current));
  } else {
    appLog("Error occurred while ending batch: " + batchError->localizedDescription + ".", LogLevel::Error);
    checkStatusWrite(store.set(indexingDoneKey, plist::Value(batchError->localizedDescription), prefDomain,
                               prefs::Host::Current));
    // Nothing of the batch reached the index: no status text may say otherwise.
    ImportExtensionCore::batchNotStored(run->statusDict, batchError->localizedDescription);
  }
  checkStatusWrite(store.set(indexingStatusKey, plist::Value(plistDictionary(run->statusDict)), prefDomain,
                             prefs::Host::Current));
  checkStatusWrite(store.set(indexingCompleteTimeKey, plist::Value(formattedNow(run->formatter.get())),
                             prefDomain, prefs::Host::Current));
  checkStatusWrite(store.synchronize(prefDomain, prefs::Host::Current));
  run->coordinator->indexingStopped();
  Ack ack = std::move(run->acknowledgementHandler);
  if (ack) ack();
  // The run's objects go with the frame; the coordinator's release cancels its
  // registration.
}

Task<OptionalError> ImportExtension::indexPass(search::QxSearchableIndex index, StatusDict& statusDict) {
  ReadAheadCore core;

  std::vector<ext::YpExtensionIdentity> identities =
      co_await withContinuation<std::vector<ext::YpExtensionIdentity>>(
          [](Continuation<std::vector<ext::YpExtensionIdentity>> c) {
            ext::YpQueryController::execute(
                ext::YpQuery{Settings::SettingsExtension::UIExtensionPointIdentifier},
                [c](std::vector<ext::YpExtensionIdentity> found) { c.resume(std::move(found)); });
          });

  std::vector<std::string> registered;
  for (const auto& identity : identities) registered.push_back(identity.bundleIdentifier());
  core.setRegisteredExtensionIDs(std::move(registered));
  core.startReading(identities);

  // An extension that is left out has the items of earlier runs removed.
  using Removal = ImportExtensionCore::RemovalReason;
  const std::shared_ptr<SettingsRepresentation> noRepresentation;
  index.beginIndexBatch();
  for (size_t position = 0; position < identities.size(); ++position) {
    core.reached(position);
    // Taken out of the list: an extension's record goes once the run is through with it.
    Settings::SettingsExtension setting(std::move(identities[position]));
    if (auto representation = SettingsRepresentation::make(setting)) {
      appLog("Found representation for " + setting.id() + ". Skipping.", LogLevel::Info);
      representation.reset();
      co_await core.removeFromIndex(index, setting, Removal::HasRepresentations, statusDict);
      continue;
    }
    appLog("Add to index " + setting.id());
    if (core.disabledByManagedLists(setting)) {
      co_await core.removeFromIndex(index, setting, Removal::DisabledByManagedLists, statusDict);
      continue;
    }
    co_await core.addToIndex(index, setting, noRepresentation, statusDict);
  }

  co_await core.readingFinished();

  appLog("IndexLegacyPanes...");
  co_await indexLegacyPanes(index);

  co_await pauseIfAsked();

  OptionalError batchError = co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index.endIndexBatch(fullIndexComplete(), [c](OptionalError e) { c.resume(std::move(e)); });
  });
  co_return batchError;
}

void ImportExtension::searchableIndex(search::QxSearchableIndex index,
                                      Ack reindexAllSearchableItemsWithAcknowledgementHandler) {
  if (runningAsRoleAccount) {
    appLog("Running as role account, so do nothing.");
    if (reindexAllSearchableItemsWithAcknowledgementHandler)
      reindexAllSearchableItemsWithAcknowledgementHandler();
    return;
  }
  search::QxSearchableIndex fetched = index;
  fetched.fetchLastClientState(
      [this, index = std::move(index), ack = std::move(reindexAllSearchableItemsWithAcknowledgementHandler)](
          std::optional<search::ClientState> state, OptionalError error) mutable {
        handleLastClientState(std::move(index), std::move(state), std::move(error), std::move(ack));
      });
}

void ImportExtension::handleLastClientState(search::QxSearchableIndex index,
                                            std::optional<search::ClientState> clientState,
                                            OptionalError error, Ack acknowledgementHandler) {
  if (error) {
    appLog("Error while fetching clientState " + error->localizedDescription + ". Perform full index.",
           LogLevel::Error);
  } else if (clientState && *clientState == fullIndexComplete()) {
    appLog("Only indexing legacy panes.");
    // The legacy pass deletes and adds outside any batch: it holds the session's flag
    // like a full run, so that it never runs while another importer indexes.
    std::unique_ptr<IndexingCoordinator> coordinator = startIndexing(acknowledgementHandler);
    if (!coordinator) return;
    auto legacyOnly = [](ImportExtension* self, search::QxSearchableIndex index,
                         std::unique_ptr<IndexingCoordinator> coordinator, Ack ack) -> Task<void> {
      co_await self->indexLegacyPanes(std::move(index));
      coordinator->indexingStopped();
      if (ack) ack();
    };
    runtime::detach(
        legacyOnly(this, std::move(index), std::move(coordinator), std::move(acknowledgementHandler)),
        runtime::concurrentExecutor());
    return;
  }
  appLog("Perform full index.");
  searchableIndex(std::move(index), std::nullopt, std::move(acknowledgementHandler));
}

Task<void> ImportExtension::indexLegacyPanes(search::QxSearchableIndex index) {
  appLog("Indexing legacy panes...");
  // A failed delete is dropped: the new items are added anyway.
  (void)co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index.deleteSearchableItems({RzLegacyBundle::searchDomain},
                                [c](OptionalError e) { c.resume(std::move(e)); });
  });

  auto kept = std::make_shared<std::vector<std::shared_ptr<RzLegacyBundle>>>();
  co_await withContinuation<void>([&](Continuation<void> c) {
    using platform::prefpanes::KwPrefPaneBundle;
    using platform::prefpanes::KwPrefPanesCenter;
    auto& center = KwPrefPanesCenter::shared();
    center.loadPreferencePanes([kept, c, &center] {
      // One pane per identifier, the first found: the one the window opens for it.
      auto panes = KwPrefPanesCenter::firstOfEachIdentifier(
          center.preferencePanes(), [](const KwPrefPaneBundle& skipped, const KwPrefPaneBundle& first) {
            appLog("Skipping legacy pane " + skipped.path().value_or("") + ": " +
                   skipped.identifier().value_or("") + " was found first at " + first.path().value_or(""));
          });
      for (const auto& paneBundle : panes) {
        if (!paneBundle) continue;
        auto legacyBundle = RzLegacyBundle::make(paneBundle);
        if (!legacyBundle) continue;
        if (!paneBundle->isVelmoraPane() || paneBundle->identifier() == kLinkshaperIdentifier)
          kept->push_back(std::move(legacyBundle));
      }
      c.resume();
    });
  });

  for (const auto& legacyBundle : *kept) co_await addToIndex(index, legacyBundle);
}

Task<void> ImportExtension::addToIndex(search::QxSearchableIndex index,
                                       std::shared_ptr<RzLegacyBundle> legacyBundle) {
  std::shared_ptr<search::QxSearchableItem> item = legacyBundle->searchableItem();
  if (!item) {
    appLog("titleSearchableItem for legacy prefPane bundle returned nil", LogLevel::Error);
    co_return;
  }
  if (appLogEnabled(LogLevel::Info))
    appLog("\tAdding title item for legacy bundle " + item->description(), LogLevel::Info);
  // A failed index call is dropped; the next pane follows.
  (void)co_await withContinuation<OptionalError>([&](Continuation<OptionalError> c) {
    index.indexSearchableItems({*item}, [c](OptionalError e) { c.resume(std::move(e)); });
  });
}

}  // namespace mendrel
