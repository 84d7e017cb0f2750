#pragma once
// Services reached by name: a Unix stream socket per service and framed messages on it.
//
// A service named N listens at "/run/mendrel/N.socket" as the system names it (resolved
// under the platform root; the platform setting "ipc.serviceDirectory" names another
// system folder). In production a systemd socket unit holds that socket and starts the
// service on the first connection (`ServiceListener::fromActivation`).
//
// A message is a list of fields (byte strings). On the wire: the body length as a
// big-endian uint32, then the body, which is each field as a big-endian uint32 length
// and its bytes. A body is at most kMaxMessageBytes and holds at most kMaxFields fields;
// anything else is malformed and ends the connection.
//
// The server side learns who its peer is from the kernel (SO_PEERCRED), never from
// what the peer sends, and reads the peer's start time right when it accepts, so that a
// later check can tell the process that connected from another one that got its pid. A
// connection is used by one thread at a time; the listener may be used from any thread.
// ServiceServer.h serves many peers side by side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/files/UniqueFd.h"

namespace platform::ipc {

inline constexpr const char* kErrorDomain = "KwPOSIXErrorDomain";
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
inline constexpr size_t kMaxFields = 16;

using Message = std::vector<std::string>;

// The file-system path of the service's socket.
std::filesystem::path servicePath(std::string_view serviceName);

// The wire form of a message (length prefix included), and back from a body.
std::string encodeMessage(const Message& message);
std::optional<Message> decodeBody(std::string_view body);

// A big-endian uint32 field, and back (none unless exactly four bytes).
std::string uint32Field(uint32_t value);
std::optional<uint32_t> readUint32Field(std::string_view field);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t startTime = 0;  // of the process `pid`, read at accept; 0 when it was gone
};

// The start time of the process `pid` (clock ticks after boot, field 22 of
// /proc/<pid>/stat); none when there is no such process.
std::optional<uint64_t> processStartTime(pid_t pid);

// The kernel's word on who is at the other end of the connected socket `fd`, with the
// start time read now; none when it cannot say.
std::optional<PeerCredentials> readPeerCredentials(int fd);

// One open connection: sends a message and reads the answer.
class ServiceConnection {
 public:
  // Connects to the named service. Fails when nothing listens there.
  static Expected<std::shared_ptr<ServiceConnection>> connect(
      std::string_view serviceName, std::chrono::seconds timeout = std::chrono::seconds(120));

  // Sends `request` and waits for one message back (at most the connection's timeout).
  Expected<Message> call(const Message& request);
  // Closes the connection; later calls fail.
  void invalidate();

  explicit ServiceConnection(files::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  files::UniqueFd fd_;
};

// A connection the listener accepted.
class ServicePeer {
 public:
  explicit ServicePeer(files::UniqueFd fd, PeerCredentials credentials)
      : fd_(std::move(fd)), credentials_(credentials) {}

  const PeerCredentials& credentials() const { return credentials_; }
  // The next message; none when the peer closed the connection between messages.
  // Malformed data, a timeout or a read error is an error.
  Expected<std::optional<Message>> receive();
  OptionalError send(const Message& message);

 private:
  files::UniqueFd fd_;
  PeerCredentials credentials_;
};

class ServiceListener {
 public:
  // Binds the socket at `path` with mode 0666, so that every user can connect. Its
  // folder is made when missing and kept at mode 0755 whatever the umask: every user must
  // reach the socket, and only the folder's owner (this process's user) may add or
  // remove names in it, so nobody else can put their own socket in its place. A folder
  // of another user is refused. A stale socket there is replaced, anything else is not.
  // Everything after the folder is opened works from its descriptor.
  static Expected<std::unique_ptr<ServiceListener>> listen(const std::filesystem::path& path);
  // The socket systemd passed in (socket activation); none when there is none.
  static std::unique_ptr<ServiceListener> fromActivation();

  // Waits for the next peer. Each peer's reads time out after `idle`.
  Expected<ServicePeer> accept(std::chrono::seconds idle = std::chrono::seconds(10));

  explicit ServiceListener(files::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  friend class ServiceServer;
  files::UniqueFd fd_;
};

}  // namespace platform::ipc
