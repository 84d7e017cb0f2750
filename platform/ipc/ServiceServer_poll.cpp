/*
 * Serves many local socket connections from one thread. Loop::run polls the listener, an eventfd
 * and the connections that are reading or writing. A connection reads a length-prefixed request,
 * is handled at once or waits while another request of its uid is in hand, then writes the answer
 * and goes back to reading. Handler jobs run on the executor and touch neither Loop nor its maps,
 * which therefore need no lock; they hand answers over through Shared, whose mutex guards the
 * finished answers and the stop flag and whose eventfd wakes the poll.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc/ServiceServer.h"
#include "platform/runtime/Mutex.h"

namespace platform::ipc {
namespace {

using Clock = runtime::MonotonicTime;

Error posixError(const std::string& what, int code) {
  return Error(kErrorDomain, code, what + ": " + std::generic_category().message(code));
}

constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

std::string_view describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::tooManyConnections: return "too many connections";
    case Refusal::tooManyForUser: return "too many connections of this user";
    case Refusal::pastDeadline: return "past the request deadline";
    case Refusal::malformed: return "malformed data";
  }
  return "refused";
}

// What handler jobs hand back to the loop, and the loop's wake-up.
struct ServiceServer::Shared {
  struct Done {
    uint64_t connection;
    uid_t uid;
    Answer answer;
  };

  // Non-blocking, so the draining read in collectAnswers ends with EAGAIN once the count is zero
  // instead of stalling the loop.
  files::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  runtime::Mutex mutex;
  std::vector<Done> done QX_GUARDED_BY(mutex);
  bool stopping QX_GUARDED_BY(mutex) = false;

  // An eventfd adds up what is written to it, so several signals before a poll make one wake-up,
  // and a signal sent before the poll begins is not lost.
  void signal() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void finish(Done d) {
    {
      runtime::MutexLock lock(mutex);
      done.push_back(std::move(d));
    }
    // Signalled after the push: the other way round the loop could wake, find no answer and go
    // back to sleep.
    signal();
  }
};

struct ServiceServer::Loop {
  // Only reading and writing connections are polled and held to a deadline, and only those are
  // closed by the loop. A handled or waiting one stays in the map until its answer is written.
  enum class Phase { reading, waiting, handling, writing };
  struct Connection {
    files::UniqueFd fd;
    PeerCredentials peer;
    Phase phase = Phase::reading;
    std::string in;                 // bytes read and not yet taken as a request
    std::optional<Message> queued;  // a whole request waiting for its uid's turn
    std::string out;                // the answer being sent
    size_t sent = 0;
    bool closeAfterAnswer = false;
    // Set when reading or writing begins and not moved by partial progress, so a peer that
    // trickles bytes gains no time.
    Clock deadline;
  };

  std::unique_ptr<ServiceListener> listener;
  ServerLimits limits;
  Handlers handlers;
  // Held by reference, so the executor has to outlive the loop.
  runtime::Executor& executor;
  std::shared_ptr<Shared> shared;

  // Ids are not reused, so a late answer cannot reach a newer connection.
  uint64_t nextID = 1;
  std::map<uint64_t, Connection> connections;  // by id, oldest first
  std::map<uid_t, size_t> perUser;             // open connections per uid
  std::set<uid_t> busy;                        // uids with a request being handled
  std::map<uid_t, std::deque<uint64_t>> waiting;

  Loop(std::unique_ptr<ServiceListener> l, ServerLimits lim, Handlers h, runtime::Executor& e,
       std::shared_ptr<Shared> s)
      : listener(std::move(l)), limits(lim), handlers(std::move(h)), executor(e), shared(std::move(s)) {}

  void refuse(const PeerCredentials& peer, Refusal why) {
    if (handlers.refused) handlers.refused(peer, why);
  }

  // The uid is copied first because the erase destroys the entry that holds it. A count that falls
  // to zero is removed, which keeps perUser to uids with open connections.
  void close(uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    uid_t uid = it->second.peer.uid;
    connections.erase(it);
    if (--perUser[uid] == 0) perUser.erase(uid);
  }

  // Only fills the buffer; the bytes go out when a later poll finds the socket writable.
  void answer(Connection& c, const Message& message, bool thenClose) {
    c.out = encodeMessage(message);
    c.sent = 0;
    c.closeAfterAnswer = thenClose;
    c.phase = Phase::writing;
    c.deadline = runtime::monotonicNow() + limits.requestDeadline;
  }

  void start(uint64_t id, Connection& c, Message request) {
    busy.insert(c.peer.uid);
    c.phase = Phase::handling;
    // The job owns copies and a share of Shared, so it can still deliver its answer after the loop
    // is gone; nobody reads it then.
    executor.post([shared = shared, handle = handlers.handle, id, peer = c.peer,
                   request = std::move(request)] {
      Answer a = handle(request, peer);
      shared->finish({id, peer.uid, std::move(a)});
    });
  }

  // Takes a whole request out of what was read, if there is one, and starts it or queues
  // it behind the uid's request in hand. Data that is no message is answered and closed.
  void takeRequest(uint64_t id, Connection& c) {
    if (c.in.size() < 4) return;
    // For {"hello"} the length field says 9 (a 4-byte field length and 5 letters), so the request
    // is whole once 13 bytes are in; with 12 the function returns and waits for more.
    uint32_t length = *readUint32Field(std::string_view(c.in).substr(0, 4));
    // Checked before the body has arrived, so an oversized request is answered without being
    // buffered.
    if (length > kMaxMessageBytes) return malformed(c);
    if (c.in.size() - 4 < length) return;
    auto message = decodeBody(std::string_view(c.in).substr(4, length));
    if (!message) return malformed(c);
    // Bytes after the request stay in the buffer; writeTo looks at them once this answer is sent.
    c.in.erase(0, 4 + static_cast<size_t>(length));
    if (busy.count(c.peer.uid) != 0) {
      c.phase = Phase::waiting;
      c.queued = std::move(*message);
      waiting[c.peer.uid].push_back(id);
      return;
    }
    start(id, c, std::move(*message));
  }

  void malformed(Connection& c) {
    refuse(c.peer, Refusal::malformed);
    // After a bad frame there is no telling where the next one starts, so the rest of the input is
    // dropped.
    c.in.clear();
    answer(c, handlers.malformedAnswer, true);
  }

  // The uid's request is done: its next waiting one starts.
  void nextOf(uid_t uid) {
    // Freed first and taken again by start() when a request is waiting, which keeps each uid to
    // one job at a time.
    busy.erase(uid);
    auto w = waiting.find(uid);
    while (w != waiting.end() && !w->second.empty()) {
      uint64_t id = w->second.front();
      w->second.pop_front();
      auto it = connections.find(id);
      // Ids whose connection is gone or no longer waiting are passed over, so the turn goes to the
      // first one still in line.
      if (it == connections.end() || it->second.phase != Phase::waiting) continue;
      Message request = std::move(*it->second.queued);
      it->second.queued.reset();
      start(id, it->second, std::move(request));
      break;
    }
    if (w != waiting.end() && w->second.empty()) waiting.erase(w);
  }

  void collectAnswers() {
    uint64_t count;
    // Drained before the list is taken. An answer pushed after the swap then leaves its signal
    // standing for the next poll; draining last could swallow that signal and leave the answer
    // lying.
    while (::read(shared->wake.get(), &count, sizeof count) > 0) {
    }
    std::vector<Shared::Done> done;
    {
      runtime::MutexLock lock(shared->mutex);
      done.swap(shared->done);
    }
    for (auto& d : done) {
      auto it = connections.find(d.connection);
      if (it != connections.end()) answer(it->second, d.answer.message, d.answer.thenClose);
      // Runs even when the connection is gone; otherwise the uid would stay busy and its waiting
      // requests would never start. That is why Done carries the uid itself.
      nextOf(d.uid);
    }
  }

  void acceptAll() {
    for (;;) {
      files::UniqueFd fd(::accept4(descriptorOf(*listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;  // EAGAIN, or a peer that went away; the next poll tells again
      auto peer = readPeerCredentials(fd.get());
      if (!peer) continue;
      // With a limit of 2 the third connection is accepted and dropped: fd closes at the end of
      // this pass. This check comes before the one per uid, so it names the reason when both
      // limits are reached.
      if (connections.size() >= limits.connections) {
        refuse(*peer, Refusal::tooManyConnections);
        continue;
      }
      auto count = perUser.find(peer->uid);
      if (count != perUser.end() && count->second >= limits.connectionsPerUser) {
        refuse(*peer, Refusal::tooManyForUser);
        continue;
      }
      Connection c;
      c.fd = std::move(fd);
      c.peer = *peer;
      c.deadline = runtime::monotonicNow() + limits.requestDeadline;
      ++perUser[peer->uid];
      connections.emplace(nextID++, std::move(c));
    }
  }

  // Reads what the peer sent; false when the connection is to be closed.
  bool readFrom(uint64_t id, Connection& c) {
    char buffer[kReadChunk];
    for (;;) {
      // Never more than one message (and its length) ahead.
      size_t room = 4 + kMaxMessageBytes + 4 - std::min(c.in.size(), 4 + kMaxMessageBytes + 4);
      // A full buffer holds at least one whole frame of the largest size, so takeRequest below
      // always gets something to act on. What the peer sent beyond that stays in the socket.
      if (room == 0) break;
      ssize_t n = ::recv(c.fd.get(), buffer, std::min(room, sizeof buffer), 0);
      if (n == 0) return false;  // the peer closed; a half request goes with it
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      c.in.append(buffer, static_cast<size_t>(n));
    }
    takeRequest(id, c);
    return true;
  }

  // Sends what is left of the answer; false when the connection is to be closed.
  bool writeTo(uint64_t id, Connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      c.sent += static_cast<size_t>(n);
    }
    if (c.closeAfterAnswer) {
      ::shutdown(c.fd.get(), SHUT_WR);
      return false;
    }
    c.out.clear();
    c.phase = Phase::reading;
    c.deadline = runtime::monotonicNow() + limits.requestDeadline;
    // The phase must be reading before this call, since takeRequest may change it. Without the
    // call a request already in the buffer would lie there until the peer sent more, as poll
    // reports only bytes still in the socket.
    takeRequest(id, c);  // a request the peer sent ahead
    return true;
  }

  OptionalError run() {
    if (!shared->wake) return posixError("Could not make the server's wake-up", errno);
    // acceptAll accepts until the call fails, so a blocking listener would stop the whole loop
    // there.
    int flags = ::fcntl(descriptorOf(*listener), F_GETFL);
    if (flags < 0 || ::fcntl(descriptorOf(*listener), F_SETFL, flags | O_NONBLOCK) != 0)
      return posixError("Could not set up the listener", errno);
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      {
        runtime::MutexLock lock(shared->mutex);
        if (shared->stopping) return std::nullopt;
      }
      fds.clear();
      ids.clear();
      // The order is fixed: the listener is entry 0, the wake-up entry 1, and ids[i] belongs to
      // fds[i + 2].
      fds.push_back({descriptorOf(*listener), POLLIN, 0});
      fds.push_back({shared->wake.get(), POLLIN, 0});
      Clock now = runtime::monotonicNow();
      std::optional<Clock> soonest;
      for (auto& [id, c] : connections) {
        short events = c.phase == Phase::reading ? POLLIN : c.phase == Phase::writing ? POLLOUT : 0;
        if (events == 0) continue;  // handled or waiting: not read, and no deadline runs
        fds.push_back({c.fd.get(), events, 0});
        ids.push_back(id);
        if (!soonest || c.deadline < *soonest) soonest = c.deadline;
      }
      int timeout = -1;
      if (soonest) {
        // Rounded up, so that 0.4 ms left becomes 1 ms; rounded down it would be 0 and the loop
        // would spin until the deadline. A deadline already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*soonest - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return posixError("The server's poll failed", errno);
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) return posixError("The listener failed", EBADF);
      // The connections this changes were handled or waiting, so they are not in ids; the next
      // round polls them.
      if (fds[1].revents & POLLIN) collectAnswers();
      for (size_t i = 0; i < ids.size(); ++i) {
        short revents = fds[i + 2].revents;
        if (revents == 0) continue;
        auto it = connections.find(ids[i]);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        bool keep = true;
        if (c.phase == Phase::reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
          keep = readFrom(ids[i], c);
        } else if (c.phase == Phase::writing && (revents & (POLLOUT | POLLHUP | POLLERR))) {
          keep = writeTo(ids[i], c);
        }
        if (!keep) close(ids[i]);
      }
      // Last of the socket work, so connections closed above have already made room under both
      // limits.
      if (fds[0].revents & POLLIN) acceptAll();
      now = runtime::monotonicNow();
      std::vector<uint64_t> late;
      for (auto& [id, c] : connections) {
        if ((c.phase == Phase::reading || c.phase == Phase::writing) && now >= c.deadline) late.push_back(id);
      }
      // Closed in a second pass, because erasing inside the loop over the map would invalidate its
      // iterator. The peer is reported before close() destroys it.
      for (uint64_t id : late) {
        refuse(connections.at(id).peer, Refusal::pastDeadline);
        close(id);
      }
    }
  }
};

ServiceServer::ServiceServer(std::unique_ptr<ServiceListener> listener, ServerLimits limits, Handlers handlers,
                             runtime::Executor& executor)
    : shared_(std::make_shared<Shared>()),
      loop_(std::make_unique<Loop>(std::move(listener), limits, std::move(handlers), executor, shared_)) {}

ServiceServer::~ServiceServer() = default;

OptionalError ServiceServer::run() { return loop_->run(); }

void ServiceServer::stop() {
  {
    runtime::MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  // The flag is set before the signal, so the loop, once woken, finds it at the top of its next
  // round. Jobs still running are not waited for.
  shared_->signal();
}

}  // namespace platform::ipc
