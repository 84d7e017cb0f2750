/*
 * Queues jobs under a mutex and runs them on the main executor in bounded turns. A `Delivery` puts
 * itself in a thread-local pointer, which `postToMain` reads to choose between that delivery's
 * inbox and the executor. The first post into an idle inbox schedules `drain`, which posts itself
 * again while jobs are left, so one inbox has at most one turn pending or running.
 */
#include "platform/extensions/ExtensionInbox.h"

#include "platform/runtime/Executor.h"

namespace Settings {

namespace {

// The innermost delivery on the calling thread, linked to the outer ones through `previous_`; null
// outside any delivery.
thread_local ExtensionInbox::Delivery* currentDelivery = nullptr;

}  // namespace

std::shared_ptr<ExtensionInbox> ExtensionInbox::make(Limits limits, Handlers handlers) {
  return std::make_shared<ExtensionInbox>(limits, std::move(handlers));
}

ExtensionInbox::ExtensionInbox(Limits limits, Handlers handlers)
    : limits_(limits), handlers_(std::move(handlers)) {}

void ExtensionInbox::post(platform::runtime::Job job, size_t bytes) {
  bool schedule = false;
  {
    platform::runtime::MutexLock lock(mutex_);
    jobs_.push_back({std::move(job), bytes});
    bytes_ += bytes;
    if (jobs_.size() >= limits_.maxJobs || bytes_ >= limits_.maxBytes) full_ = true;
    schedule = !std::exchange(scheduled_, true);
  }
  // The captured pointer keeps the inbox alive until its turn has run.
  if (schedule) platform::runtime::mainExecutor().post([self = shared_from_this()] { self->drain(); });
}

bool ExtensionInbox::isFull() const {
  platform::runtime::MutexLock lock(mutex_);
  return full_;
}

void ExtensionInbox::drain() {
  for (size_t taken = 0;; ++taken) {
    platform::runtime::Job job;
    bool room = false, empty = false, more = false;
    {
      platform::runtime::MutexLock lock(mutex_);
      if (jobs_.empty() || taken == limits_.jobsPerTurn) {
        // The rest waits for a later turn, behind what else the main thread has to do.
        more = !jobs_.empty();
        scheduled_ = more;
      } else {
        job = std::move(jobs_.front().job);
        bytes_ -= jobs_.front().bytes;
        jobs_.pop_front();
        // With limits of 4 jobs and 1000 bytes, room returns at 2 jobs and 500 bytes. The gap
        // keeps the state from flipping with each job.
        if (full_ && jobs_.size() <= limits_.maxJobs / 2 && bytes_ <= limits_.maxBytes / 2) {
          full_ = false;
          room = true;
        }
        empty = jobs_.empty();
      }
    }
    if (!job) {
      if (more) platform::runtime::mainExecutor().post([self = shared_from_this()] { self->drain(); });
      return;
    }
    if (room && handlers_.hasRoom) handlers_.hasRoom();
    // Runs without the lock, since the job may itself post into this inbox.
    job();
    if (empty && handlers_.emptied) handlers_.emptied();
  }
}

ExtensionInbox::Delivery::Delivery(std::shared_ptr<ExtensionInbox> inbox, size_t bytes)
    : inbox_(std::move(inbox)), bytes_(bytes), previous_(currentDelivery) {
  currentDelivery = this;
}

ExtensionInbox::Delivery::~Delivery() { currentDelivery = previous_; }

void postToMain(platform::runtime::Job job) {
  if (ExtensionInbox::Delivery* delivery = currentDelivery; delivery && delivery->inbox_) {
    delivery->inbox_->post(std::move(job), delivery->bytes_);
  } else {
    platform::runtime::mainExecutor().post(std::move(job));
  }
}

}  // namespace Settings
