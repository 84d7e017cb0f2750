#include "platform/observe/Cancellable.h"

namespace platform::observe {

Cancellable& Cancellable::operator=(Cancellable&& other) noexcept {
  if (this != &other) {
    cancel();
    onCancel_ = std::move(other.onCancel_);
    other.onCancel_ = nullptr;
  }
  return *this;
}

void Cancellable::cancel() {
  // Clear first: the cancel action may end up destroying this handle's owner.
  auto action = std::move(onCancel_);
  onCancel_ = nullptr;
  if (action) action();
}

void Cancellable::store(CancellableBag& bag) && { bag.insert(std::move(*this)); }

CancellableBag& CancellableBag::operator=(CancellableBag&& other) noexcept {
  if (this != &other) {
    cancelAll();
    handles_ = std::move(other.handles_);
    other.handles_.clear();
  }
  return *this;
}

void CancellableBag::cancelAll() {
  // A cancel action may run code that touches this bag again (or destroys its owner):
  // take the handles out before running any of them.
  auto handles = std::move(handles_);
  handles_.clear();
  for (auto& h : handles) h.cancel();
}

}  // namespace platform::observe
