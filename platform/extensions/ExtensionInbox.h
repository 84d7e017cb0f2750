#pragma once
// What one extension connection has waiting for the main thread, bounded.
//
// A connection's I/O thread delivers each message inside a `Delivery` of the
// connection's inbox. Main-thread work that the host posts through `postToMain` while it
// handles that message (the delegates' hops to the main actor, the completion of a
// hosting, a click's notification) goes into the inbox, not into the main executor's
// queue. The main thread takes at most `jobsPerTurn` of them in one turn, then lets other
// work run before it takes more, in the order they were posted.
//
// An inbox that holds `maxJobs` jobs or `maxBytes` bytes (each job counts the bytes of the
// message that caused it) is full: the connection stops reading until the main thread has
// taken it down to half of both, and `hasRoom` tells it so. The extension's further
// messages wait in the socket, whose buffer then stops the extension. `emptied` runs each
// time the main thread has taken the last job.
//
// Work posted outside any delivery goes straight to the main executor.
//
// Thread-safe. `hasRoom` and `emptied` run on the main thread, without the inbox's lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "platform/extensions/HostingLimits.h"
#include "platform/runtime/Job.h"
#include "platform/runtime/Mutex.h"

namespace Settings {

class ExtensionInbox : public std::enable_shared_from_this<ExtensionInbox> {
 public:
  struct Limits {
    size_t maxJobs = limits::kInboxMessages;
    size_t maxBytes = limits::kInboxBytes;
    size_t jobsPerTurn = limits::kInboxMessagesPerTurn;
  };
  struct Handlers {
    std::function<void()> hasRoom;
    std::function<void()> emptied;
  };

  static std::shared_ptr<ExtensionInbox> make(Limits limits, Handlers handlers);

  // Takes the job, charged `bytes`; the inbox may be full afterwards.
  void post(platform::runtime::Job job, size_t bytes);
  bool isFull() const;

  // While one lives on a thread, `postToMain` there posts into `inbox`, each job charged
  // `bytes`. Nests; belongs to the thread that made it.
  class Delivery {
   public:
    Delivery(std::shared_ptr<ExtensionInbox> inbox, size_t bytes);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

   private:
    friend void postToMain(platform::runtime::Job job);
    std::shared_ptr<ExtensionInbox> inbox_;
    size_t bytes_;
    Delivery* previous_;
  };

  ExtensionInbox(Limits limits, Handlers handlers);

 private:
  struct Entry {
    platform::runtime::Job job;
    size_t bytes;
  };

  // One turn of the main thread.
  void drain();

  const Limits limits_;
  const Handlers handlers_;
  mutable platform::runtime::Mutex mutex_;
  std::deque<Entry> jobs_ QX_GUARDED_BY(mutex_);
  size_t bytes_ QX_GUARDED_BY(mutex_) = 0;
  bool full_ QX_GUARDED_BY(mutex_) = false;
  bool scheduled_ QX_GUARDED_BY(mutex_) = false;  // a turn is posted to the main executor
};

// Main-thread work on behalf of the extension whose message the calling thread
// delivers: into that connection's inbox; elsewhere straight to the main executor.
void postToMain(platform::runtime::Job job);

}  // namespace Settings
