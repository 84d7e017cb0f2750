/*
 * Runs the real server on a thread of its own and drives it through sockets, both with the client
 * class and with raw descriptors that can send broken data. The server's refusals are recorded
 * under a mutex and compared at the end, in order, so the steps of a test have to happen one after
 * the other. The first test covers deadlines, malformed data and the limit per user; the second
 * covers the limit in all and the handling of one request at a time per user.
 */
#include "platform/ipc/ServiceServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/runtime/Mutex.h"
#include "platform/testing/TestPlatform.h"

namespace platform::ipc {
namespace {

using platform::testing::TestPlatform;

// A server on a thread of the test, its refusals recorded.
class RunningServer {
 public:
  RunningServer(const std::string& name, ServerLimits limits,
                std::function<Answer(const Message&, const PeerCredentials&)> handle) {
    auto listener = ServiceListener::listen(servicePath(name));
    EXPECT_TRUE(listener);
    ServiceServer::Handlers handlers;
    handlers.handle = std::move(handle);
    handlers.malformedAnswer = {"malformed"};
    // Called on the server's thread while the test reads the list on its own, hence the mutex.
    handlers.refused = [this](const PeerCredentials& peer, Refusal why) {
      runtime::MutexLock lock(mutex_);
      refusals_.emplace_back(peer.uid, why);
    };
    server_ = std::make_unique<ServiceServer>(std::move(*listener), limits, std::move(handlers),
                                              runtime::concurrentExecutor());
    // Started last, when the server and the list its callback writes to exist. run() returns an
    // error or nothing, so a clean stop counts as false.
    thread_ = std::thread([this] { EXPECT_FALSE(server_->run()); });
  }
  ~RunningServer() {
    server_->stop();
    // Joined before the members go, since the thread still uses server_, mutex_ and refusals_.
    thread_.join();
  }
  std::vector<std::pair<uid_t, Refusal>> refusals() {
    runtime::MutexLock lock(mutex_);
    return refusals_;
  }

 private:
  runtime::Mutex mutex_;
  std::vector<std::pair<uid_t, Refusal>> refusals_ QX_GUARDED_BY(mutex_);
  std::unique_ptr<ServiceServer> server_;
  std::thread thread_;
};

int rawConnection(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = servicePath(name).string();
  // The address starts zeroed and the last byte is left alone, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Whether the server closed `fd` (reads to its end within 5 s).
bool closedByServer(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n;
  while ((n = ::recv(fd, &b, 1, 0)) > 0) {
  }
  // A timeout gives -1 with EAGAIN and so counts as not closed. A reset counts as closed: it can
  // come instead of a plain end when the server closes with data unread.
  return n == 0 || errno == ECONNRESET;
}

Answer echo(const Message& request, const PeerCredentials&) {
  Message reply = request;
  reply.push_back("seen");
  // The second value asks the server to close once this reply is sent; only a request whose first
  // field is "last" sets it.
  return {reply, request.size() > 0 && request[0] == "last"};
}

TEST(ServiceServerTest, PeersAreReadSideBySideWithinTheirBounds) {
  TestPlatform tp(TestPlatform::Config{.threadedRuntime = true});
  RunningServer server("com.example.Bounds", {.connections = 8, .connectionsPerUser = 3,
                                              .requestDeadline = std::chrono::milliseconds(300)},
                       echo);
  // A peer that sends half a request holds nobody up, and loses its connection at the
  // deadline.
  int slow = rawConnection("com.example.Bounds");
  std::string wire = encodeMessage({"hello"});
  // Three bytes are less than the 4-byte length field, so the server cannot even tell how long the
  // request will be.
  ASSERT_EQ(::send(slow, wire.data(), 3, MSG_NOSIGNAL), 3);
  auto connection = ServiceConnection::connect("com.example.Bounds");
  ASSERT_TRUE(connection);
  auto reply = (*connection)->call({"hello"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Message{"hello", "seen"}));
  // The connection goes on, request after request; an answer that says so closes it.
  EXPECT_TRUE((*connection)->call({"again"}));
  // The reply still arrives, because the server closes only after sending it; the call after it
  // fails.
  EXPECT_TRUE((*connection)->call({"last"}));
  EXPECT_FALSE((*connection)->call({"more"}));
  EXPECT_TRUE(closedByServer(slow));
  ::close(slow);
  // An idle connection is closed at the deadline too: the next request was due by then.
  auto idle = ServiceConnection::connect("com.example.Bounds");
  ASSERT_TRUE(idle);
  // Twice the 300 ms deadline, which leaves room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE((*idle)->call({"late"}));

  // Data that is no message is answered as such and closed.
  int bad = rawConnection("com.example.Bounds");
  // The outer length is right (7 bytes), but the field inside claims 100 bytes where 3 are left,
  // so the frame is read whole and then fails to decode.
  std::string body = uint32Field(100) + "abc";
  std::string malformed = uint32Field(static_cast<uint32_t>(body.size())) + body;
  ASSERT_EQ(::send(bad, malformed.data(), malformed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(malformed.size()));
  std::string expected = encodeMessage({"malformed"});
  std::string got(expected.size(), '\0');
  // Waits for all 17 bytes: two 4-byte lengths and the 9 letters.
  ASSERT_EQ(::recv(bad, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(closedByServer(bad));
  ::close(bad);

  // One connection more than a uid may hold is closed at once.
  std::vector<std::shared_ptr<ServiceConnection>> held;
  // The earlier connections are closed by now, so these three alone fill the limit of 3. Each
  // makes a call to be sure the server has accepted it.
  for (int i = 0; i < 3; ++i) {
    auto c = ServiceConnection::connect("com.example.Bounds");
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->call({"hold"}));
    held.push_back(*c);
  }
  auto beyond = ServiceConnection::connect("com.example.Bounds");
  ASSERT_TRUE(beyond);
  EXPECT_FALSE((*beyond)->call({"hello"}));

  // The server reports a refusal before it closes the connection, so once the failed call returns
  // the last entry is in the list.
  auto refusals = server.refusals();
  const std::vector<std::pair<uid_t, Refusal>> expectedRefusals = {
      {::getuid(), Refusal::pastDeadline}, {::getuid(), Refusal::pastDeadline}, {::getuid(), Refusal::malformed},
      {::getuid(), Refusal::tooManyForUser}};
  EXPECT_EQ(refusals, expectedRefusals);
}

TEST(ServiceServerTest, TheBoundInAllHoldsAndAUsersRequestsAreHandledOneAtATime) {
  TestPlatform tp(TestPlatform::Config{.threadedRuntime = true});
  // Declared before the server, because the handler refers to them and they must outlive it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0};
  RunningServer server("com.example.Serial", {.connections = 2, .connectionsPerUser = 5}, [&](const Message& m,
                                                                                              const PeerCredentials&) {
    // Counts the handlers inside at this moment; two requests of this uid handled side by side
    // would make it 2.
    int now = ++running;
    most = std::max(most.load(), now);
    if (m[0] == "slow") released.wait();
    --running;
    return Answer{m, false};
  });
  auto first = ServiceConnection::connect("com.example.Serial");
  auto second = ServiceConnection::connect("com.example.Serial");
  // Connections are accepted in the order they were made, so these two take both places and the
  // third is the one turned away.
  ASSERT_TRUE(first && second);
  std::thread slow([&] { EXPECT_TRUE((*first)->call({"slow"})); });
  std::thread fast([&] { EXPECT_TRUE((*second)->call({"fast"})); });
  auto third = ServiceConnection::connect("com.example.Serial");
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->call({"hello"}));
  // Has to come before the joins: the slow handler waits for it, and the fast request may be
  // queued behind that one.
  release.set_value();
  slow.join();
  fast.join();
  // Holds whichever of the two requests reached the server first.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(server.refusals(), (std::vector<std::pair<uid_t, Refusal>>{{::getuid(), Refusal::tooManyConnections}}));
}

}  // namespace
}  // namespace platform::ipc
