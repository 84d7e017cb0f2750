/*
 * Checks the message format on plain strings, then the blocking listener, peer and client against
 * each other over real sockets, with one side on a second thread. The last test looks at the modes
 * of the socket and its folder and, when run as root, tries to remove the socket from a child
 * process that has become another user. Each socket test has its own TestPlatform, which puts the
 * service paths under a temporary root.
 */
#include "platform/ipc/Service.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/testing/TestPlatform.h"

namespace platform::ipc {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestPlatform;

TEST(ServiceTest, MessagesRoundTripAndMalformedBodiesAreRefused) {
  // The second field is built with an explicit length, as a plain literal would end at its zero
  // byte. Lengths are what separate fields, so any byte may occur in one.
  Message message{"uninstall:", std::string("a\0b", 3), "", uint32Field(501)};
  std::string wire = encodeMessage(message);
  EXPECT_EQ(readUint32Field(wire.substr(0, 4)), wire.size() - 4);
  EXPECT_EQ(decodeBody(wire.substr(4)), message);
  EXPECT_EQ(readUint32Field(message[3]), 501u);
  EXPECT_EQ(readUint32Field("abc"), std::nullopt);

  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"a length beyond the body", uint32Field(10) + "abc"},
      {"a cut length", std::string("\0\0", 2)},
      {"too many fields",
       [] {
         std::string b;
         for (size_t i = 0; i <= kMaxFields; ++i) b += uint32Field(0);
         return b;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBody(c.body), std::nullopt) << c.what;
  EXPECT_EQ(decodeBody(""), Message{});
}

TEST(ServiceTest, APeerIsNamedByTheKernelAndAnswered) {
  TestPlatform tp;
  auto listener = ServiceListener::listen(servicePath("com.example.Echo"));
  ASSERT_TRUE(listener) << listener.error().localizedDescription;
  EXPECT_EQ(servicePath("com.example.Echo"), tp.root() / "run/mendrel/com.example.Echo.socket");
  PeerCredentials seen;
  std::thread server([&] {
    auto peer = (*listener)->accept();
    ASSERT_TRUE(peer);
    // Written on the server thread and read by the test only after join(), which orders the two.
    seen = peer->credentials();
    for (;;) {
      auto message = peer->receive();
      if (!message || !*message) break;
      Message reply = **message;
      reply.push_back("seen");
      (void)peer->send(reply);  // a closed client is not the test's concern
    }
  });
  // Works even if the thread has not reached accept() yet: the listener exists, and the connection
  // waits in its backlog.
  auto connection = ServiceConnection::connect("com.example.Echo");
  ASSERT_TRUE(connection) << connection.error().localizedDescription;
  auto reply = (*connection)->call({"hello"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Message{"hello", "seen"}));
  (*connection)->invalidate();
  // Fails at once, without touching a socket. The closed descriptor also ends the server's receive
  // loop, and without that the join below would hang.
  EXPECT_FALSE((*connection)->call({"again"}));
  server.join();
  // Client and server share one process, so the kernel names this very process as the peer.
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.uid, ::getuid());

  EXPECT_FALSE(ServiceConnection::connect("com.example.Nobody"));
}

TEST(ServiceTest, AnOversizedMessageEndsTheConnection) {
  TestPlatform tp;
  auto listener = ServiceListener::listen(servicePath("com.example.Strict"));
  ASSERT_TRUE(listener);
  std::thread client([&] {
    auto connection = ServiceConnection::connect("com.example.Strict");
    ASSERT_TRUE(connection);
    // The server refuses the message and closes; the call fails instead of hanging.
    EXPECT_FALSE((*connection)->call({std::string(kMaxMessageBytes, 'x')}));
  });
  auto peer = (*listener)->accept();
  ASSERT_TRUE(peer);
  // The field's own 4-byte length takes the body to kMaxMessageBytes + 4. receive() fails on the
  // header alone and leaves the rest unread, so the peer has to be closed before the join to
  // release the client.
  EXPECT_FALSE(peer->receive());
  *peer = ServicePeer(files::UniqueFd(), {});
  client.join();
}

// Under umask 000 the socket's folder still lets no other user add or remove names: a
// user cannot put a socket of their own in the service's place.
TEST(ServiceTest, TheSocketFolderIsTheOwnersWhateverTheUmask) {
  TestPlatform tp;
  fs::path path = servicePath("com.example.Umask");
  fs::create_directories(tp.root() / "run");
  ::chmod((tp.root() / "run").c_str(), 0755);
  // The umask belongs to the whole process, so it is put back right after the one call under test.
  mode_t saved = ::umask(0);
  auto listener = ServiceListener::listen(path);
  ::umask(saved);
  ASSERT_TRUE(listener) << listener.error().localizedDescription;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // A failed lstat gives a value outside 07777, which matches no expected mode.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  EXPECT_EQ(mode(path.parent_path()), 0755u);
  EXPECT_EQ(mode(path), 0666u);

  // A folder an earlier run left open to everyone is closed again.
  listener->reset();
  ::chmod(path.parent_path().c_str(), 0777);
  // The folder exists this time, so listen() has nothing to create and must correct the mode of
  // what it finds.
  auto again = ServiceListener::listen(path);
  ASSERT_TRUE(again) << again.error().localizedDescription;
  EXPECT_EQ(mode(path.parent_path()), 0755u);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try it as another user";
  ::chmod(tp.tempDir().c_str(), 0755);
  ::chmod(tp.root().c_str(), 0755);
  // The folders above were opened to 0755 so that the child can reach the socket's folder;
  // otherwise EACCES could come from higher up and prove nothing.
  int rc = platform::testing::waitChild(platform::testing::forkChild(tp, [&] {
    gid_t gid = 4242;
    // The uid goes last, since a process that has given up root may no longer change its groups.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(4242, 4242, 4242) != 0)
      return 99;
    // 0 is the wanted refusal, 1 a removed socket, 2 some other error, and 99 above means the user
    // could not be changed.
    return ::unlink(path.c_str()) == 0 ? 1 : errno == EACCES ? 0 : 2;
  }));
  EXPECT_EQ(rc, 0) << "1: another user removed the socket";
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace platform::ipc
