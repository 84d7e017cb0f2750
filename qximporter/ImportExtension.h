#pragma once
// The importer's request handler: runs the full index of every settings extension and
// of the legacy panes into the importer's search index, and answers the search
// service's request to reindex everything.
//
// Full index (`searchableIndex(index, excluding, ack)`). The first part runs on the
// caller's thread: it checks the login session's indexing flag (a second importer of
// the session acknowledges at once and writes nothing), sets the flag, removes the done
// and status values, writes the start time and returns. The rest runs as one task on
// the concurrent executor: the registry query, one extension after another inside one
// index batch, the legacy pass, the end of the batch with the client state
// "fullIndexComplete", then the done value ("success" or the batch error's description),
// the status dictionary and the completion time; the flag is cleared and the
// acknowledgement given, in that order, whatever the batch's outcome. While the task
// goes through the extensions, a few jobs on the concurrent executor read their bundles
// (and build their items where no other extension's items take part) ahead of it; each
// extension's results and log lines are taken in its turn, so what the run logs and
// writes is what it would be doing every step in turn.
//
// When the batch meets a damaged database after it has written (the index keeps the
// file aside and the batch is lost), the run starts again once from the registry query,
// into the new file; the second outcome is the run's.
//
// Status values live in "com.velmora.corvane.extensions" (current user, current host)
// under the process name followed by "-indexing done", "-indexing status",
// "-indexing start time" and "-indexing completed time".
//
// Reindex-all (the search service's call, on its queue): a role account only
// acknowledges; otherwise the index's last client state decides between the legacy
// pass alone ("fullIndexComplete") and a full index (anything else, or a failed fetch).
// The legacy pass alone holds the indexing flag as a full run does (and is skipped
// while another importer indexes), though it writes no status value.
//
// An extension that is left out (it has representations, or the managed lists disable
// it) has its items removed in the run, and its status text says so. When the batch
// cannot be stored, every status text says that its delete and add failed.
//
// Every road calls the acknowledgement exactly once. The handler must outlive the runs
// it starts until they acknowledge; its fields never change after construction.
//
// For tests, the test switch "importer.testing.pauseBeforeBatchEnd" = N holds a full
// run before the end of its batch: it posts the notification "N.paused" and goes on
// when "N.resume" is posted.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Task.h"
#include "platform/search/QxSearchableIndex.h"

namespace mendrel {

class IndexingCoordinator;
class RzLegacyBundle;

class ImportExtension : public platform::search::QxIndexExtensionRequestHandler {
 public:
  using StatusDict = std::map<std::string, std::string>;
  using Ack = platform::search::AcknowledgementHandler;

  // The client state stored with the end of every full batch: the 17 bytes of
  // "fullIndexComplete".
  static const platform::search::ClientState& fullIndexComplete();

  // The running process's name as the platform reports it, read once per installed
  // platform (once per process in production).
  static const std::string& processName();

  // Reads the process name and the real user id.
  ImportExtension();
  ~ImportExtension() override = default;

  const std::string prefDomain;
  const std::string indexingDoneKey;
  const std::string indexingStatusKey;
  const std::string indexingStartTimeKey;
  const std::string indexingCompleteTimeKey;
  const bool runningAsRoleAccount;

  // The full index. The exclusion list is never read.
  virtual void searchableIndex(platform::search::QxSearchableIndex index,
                               std::optional<std::vector<std::string>> reindexSearchableItemsExcluding,
                               Ack withAcknowledgementHandler);

  // Reindex-all, called by the search service only.
  void searchableIndex(platform::search::QxSearchableIndex index,
                       Ack reindexAllSearchableItemsWithAcknowledgementHandler) override;

  // The reindex-all decision once the last client state has been fetched.
  void handleLastClientState(platform::search::QxSearchableIndex index,
                             std::optional<platform::search::ClientState> clientState,
                             platform::OptionalError error, Ack acknowledgementHandler);

  // The legacy pass: replaces the legacy-pane domain with one title item per kept pane.
  // Never fails.
  platform::runtime::Task<void> indexLegacyPanes(platform::search::QxSearchableIndex index);
  // Indexes one legacy pane's title item. Never fails.
  platform::runtime::Task<void> addToIndex(platform::search::QxSearchableIndex index,
                                           std::shared_ptr<RzLegacyBundle> legacyBundle);

 private:
  struct Run;
  // Takes the login session's indexing flag for a run. Null when another importer of the
  // session indexes: that is logged and the acknowledgement called.
  static std::unique_ptr<IndexingCoordinator> startIndexing(Ack& acknowledgementHandler);
  platform::runtime::Task<void> indexRun(platform::search::QxSearchableIndex index, std::unique_ptr<Run> run);
  // The registry query, the extensions, the legacy pass and the batch's end; the end's
  // error.
  platform::runtime::Task<platform::OptionalError> indexPass(platform::search::QxSearchableIndex index,
                                                             StatusDict& statusDict);
};

}  // namespace mendrel
