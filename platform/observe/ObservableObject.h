#pragma once
// The base of objects whose state others observe. objectWillChange fires before any of
// the object's published properties changes (Published wired to its owner), and when the
// object announces a change of its own by calling objectWillChange.send().
//
// An observable object is a reference with an identity: not copyable or movable.

#include "platform/observe/PassthroughSubject.h"
#include "platform/observe/Publisher.h"

namespace platform::observe {

class ObservableObject {
 public:
  ObservableObject() = default;
  virtual ~ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;

  PassthroughSubject<Unit> objectWillChange;
};

}  // namespace platform::observe
