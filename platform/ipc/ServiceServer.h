#pragma once
// Serves the peers of one listener side by side from one poll loop, on the thread that
// calls `run` (a service's main thread); it starts no thread of its own. The work of a
// request runs on the executor the server is given.
//
// Per connection, requests are read one at a time. A request must arrive whole within
// `requestDeadline`, counted from the moment the peer may send it (its connection was
// accepted, or its previous answer was sent): a peer that sends slowly, or not at all,
// loses its connection at the deadline however it spaces its bytes. A whole request goes
// to `handle` on the executor; nothing more is read from that connection until its answer
// is sent. Of one uid only one request is handled at a time; the others wait in the order
// they arrived, so that one user's slow requests hold one thread of the executor at most.
//
// Refused, and closed without an answer: a connection beyond `connections` in all, or
// beyond `connectionsPerUser` of its uid, and one whose request is not whole by its
// deadline (or whose answer it does not take within one more). Data that is no message of
// platform/ipc (too long, fields that do not add up) gets `malformedAnswer` and the
// connection is closed. Every refusal is reported to `refused` on the loop's thread, with
// the peer as the kernel named it.
//
// `stop` may be called from any thread, also from a handler; `run` then returns soon.
// Answers of requests still being handled are dropped, and the server may be destroyed
// while they run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/ipc/Service.h"
#include "platform/runtime/Executor.h"

namespace platform::ipc {

struct ServerLimits {
  size_t connections = 32;
  size_t connectionsPerUser = 4;
  std::chrono::milliseconds requestDeadline{10'000};
};

enum class Refusal {
  tooManyConnections,  // the bound in all
  tooManyForUser,      // the bound of the peer's uid
  pastDeadline,        // the request (or the taking of its answer) was not done in time
  malformed,           // data that is no message
};

// "too many connections", "too many connections of this user", "past the request
// deadline", "malformed data".
std::string_view describe(Refusal refusal);

struct Answer {
  Message message;
  bool thenClose = false;  // close the connection once the answer is sent
};

class ServiceServer {
 public:
  struct Handlers {
    // The answer to one whole request; runs on the executor, for several peers at once.
    std::function<Answer(const Message& request, const PeerCredentials& peer)> handle;
    // Sent before closing a connection whose data is no message.
    Message malformedAnswer;
    // Told of each refused connection, on the loop's thread. Optional.
    std::function<void(const PeerCredentials& peer, Refusal why)> refused;
  };

  ServiceServer(std::unique_ptr<ServiceListener> listener, ServerLimits limits, Handlers handlers,
                runtime::Executor& executor);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Serves until `stop`; an error when the listener or the loop fails.
  OptionalError run();
  void stop();

 private:
  struct Shared;
  struct Loop;
  static int descriptorOf(const ServiceListener& listener) { return listener.fd_.get(); }
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace platform::ipc
