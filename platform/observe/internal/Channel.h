#pragma once
// Internal: the subscriber list behind PassthroughSubject and Published. Callers use
// those types, not this one.
//
// The list is guarded by a mutex that is never held while a subscriber runs. A send
// takes a snapshot of the list and calls each entry in subscription order; an entry
// cancelled meanwhile is skipped, an entry added meanwhile is not in the snapshot.
//
// An entry may carry a version: a delivery whose version is not newer than the last one
// the entry received is dropped, so a subscriber never steps back to an older value
// (Published uses this; subjects send unversioned values).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/observe/Cancellable.h"
#include "platform/runtime/Mutex.h"

namespace platform::observe::internal {

template <class T>
using SinkFunction = std::function<void(const T&)>;

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  class Entry {
   public:
    explicit Entry(SinkFunction<T> fn) : fn_(std::make_shared<const SinkFunction<T>>(std::move(fn))) {}

    // `version` 0 means unversioned.
    void deliver(const T& value, uint64_t version = 0) {
      if (version != 0) {
        uint64_t seen = lastVersion_.load();
        do {
          if (version <= seen) return;
        } while (!lastVersion_.compare_exchange_weak(seen, version));
      }
      std::shared_ptr<const SinkFunction<T>> fn;
      {
        runtime::MutexLock lock(mutex_);
        fn = fn_;
      }
      // The local reference keeps the function alive if it cancels itself.
      if (fn) (*fn)(value);
    }

    void close() {
      std::shared_ptr<const SinkFunction<T>> released;
      {
        runtime::MutexLock lock(mutex_);
        released = std::move(fn_);
      }
      // `released` (and the subscriber's captures) goes away outside the lock.
    }

   private:
    runtime::Mutex mutex_;
    std::shared_ptr<const SinkFunction<T>> fn_ QX_GUARDED_BY(mutex_);
    std::atomic<uint64_t> lastVersion_{0};
  };

  using EntryPtr = std::shared_ptr<Entry>;

  // Adds a subscriber. `underLock` runs while the list is locked, right after the entry
  // is added (Published reads its value there); it must not call out.
  template <class F>
  EntryPtr add(SinkFunction<T> fn, F&& underLock) {
    auto entry = std::make_shared<Entry>(std::move(fn));
    runtime::MutexLock lock(mutex_);
    entries_.push_back(entry);
    underLock();
    return entry;
  }
  EntryPtr add(SinkFunction<T> fn) {
    return add(std::move(fn), [] {});
  }

  // The handle that ends `entry`'s subscription. It holds neither the channel nor the
  // entry alive.
  Cancellable handle(const EntryPtr& entry) {
    std::weak_ptr<Channel> weakChannel = this->shared_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    return Cancellable([weakChannel, weakEntry] {
      auto e = weakEntry.lock();
      if (!e) return;
      e->close();
      if (auto c = weakChannel.lock()) c->remove(e.get());
    });
  }

  // Copies the list; `underLock` runs while it is locked.
  template <class F>
  std::vector<EntryPtr> snapshot(F&& underLock) {
    runtime::MutexLock lock(mutex_);
    underLock();
    return entries_;
  }
  std::vector<EntryPtr> snapshot() {
    return snapshot([] {});
  }

  // Runs `f` under the list's lock (for state that must change together with it).
  template <class F>
  auto locked(F&& f) {
    runtime::MutexLock lock(mutex_);
    return f();
  }

  static void deliver(const std::vector<EntryPtr>& entries, const T& value, uint64_t version = 0) {
    for (const auto& e : entries) e->deliver(value, version);
  }

 private:
  // The entry's function is already released (close), so erasing under the lock runs
  // none of the subscriber's code.
  void remove(Entry* entry) {
    runtime::MutexLock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->get() == entry) {
        entries_.erase(it);
        return;
      }
    }
  }

  runtime::Mutex mutex_;
  std::vector<EntryPtr> entries_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::observe::internal
