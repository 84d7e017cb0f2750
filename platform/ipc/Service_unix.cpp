/*
 * Implements the message format and the blocking ends of a local service socket. A message is a
 * 4-byte big-endian body length followed by fields, each with its own 4-byte length; encodeMessage
 * and decodeBody convert it, and writeAll and readMessage carry it over a descriptor.
 * ServiceConnection::call sends one request and reads one reply, while ServiceListener makes or
 * takes over a listening socket and accept() returns peers with the credentials the kernel
 * reports. Errors travel inside as errno values and become Error objects through posixError.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if QX_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/ipc/Service.h"

namespace platform::ipc {
namespace fs = std::filesystem;
namespace {

// Takes an errno value and appends the system's text for it, as in "Could not make a socket:
// Permission denied".
Error posixError(const std::string& what, int code) {
  return Error(kErrorDomain, code, what + ": " + std::generic_category().message(code));
}

std::optional<sockaddr_un> addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs a terminating zero as well, so on Linux, where sun_path has 108 bytes, 107
  // characters fit and 108 do not.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The limit applies to each single recv or send, not to a whole message, and zero means no limit.
// When it runs out the call fails with EAGAIN.
void setTimeout(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly `size` bytes. 0: all read; 1: the peer closed before the first byte;
// otherwise an errno value (EPROTO when it closed half-way).
int readExactly(int fd, char* data, size_t size) {
  size_t done = 0;
  // A size of 0 returns at once without a recv, so a message with an empty body does not wait for
  // more data.
  while (done < size) {
    ssize_t n = ::recv(fd, data + done, size - done, 0);
    // For a 4-byte header, a close after 2 bytes is EPROTO, while a close before the first byte is
    // an orderly end.
    if (n == 0) return done == 0 ? 1 : EPROTO;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

OptionalError writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process. A short send goes on from where it stopped.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("Could not send to the service", errno);
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

uint32_t readBigEndian(const char* p) {
  // Read as unsigned, because a plain char from 0x80 up may be negative and would set all the
  // higher bits when widened. The caller makes sure that 4 bytes are there.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// One message from `fd`: none at a clean end of the connection.
Expected<std::optional<Message>> readMessage(int fd) {
  char header[4];
  int rc = readExactly(fd, header, sizeof header);
  if (rc == 1) return std::optional<Message>();
  if (rc != 0) return posixError("Could not read from the service connection", rc);
  uint32_t length = readBigEndian(header);
  // Checked before the body is allocated, so a header alone cannot ask for up to 4 GiB.
  if (length > kMaxMessageBytes) return posixError("The message is too long", EMSGSIZE);
  std::string body(length, '\0');
  rc = readExactly(fd, body.data(), body.size());
  // A close right after the header comes back as 1, which is no errno value in this use and would
  // read as EPERM; here it is a message cut short.
  if (rc != 0) return posixError("Could not read from the service connection", rc == 1 ? EPROTO : rc);
  auto message = decodeBody(body);
  if (!message) return posixError("The message is malformed", EBADMSG);
  return std::optional<Message>(std::move(*message));
}

// Makes the folder `folder` and every missing folder above it with mode 0755, set on
// each one's descriptor (the umask plays no part), and opens it. The folder itself must
// be ours; a mode that an earlier run left wider is set back to 0755. 0 or an errno value.
int openSocketFolder(const fs::path& folder, files::UniqueFd& out) {
  std::vector<fs::path> missing;
  fs::path existing = folder;
  struct stat st;
  // Climbs to the nearest folder that exists. For /run/a/b with only /run present, missing becomes
  // b, a, and the loop below walks it backwards.
  while (::stat(existing.c_str(), &st) != 0) {
    // The root has no relative part, so the climb ends there at the latest.
    if (errno != ENOENT || !existing.has_relative_path()) return errno;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  files::UniqueFd at(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return errno;
  for (auto part = missing.rbegin(); part != missing.rend(); ++part) {
    // Made with 0700 and widened through the descriptor, so the folder is at no moment open wider
    // than 0755. EEXIST means someone else made it in between; the checks below then apply to what
    // is there.
    if (::mkdirat(at.get(), part->c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // Opened relative to the parent's descriptor and without following a link, so a link put in
    // this place fails instead of leading elsewhere.
    files::UniqueFd next(::openat(at.get(), part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;
    if (::fstat(next.get(), &st) != 0) return errno;
    // A folder on the way that belongs to another user keeps its mode; only the last one has to be
    // ours.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0755 && ::fchmod(next.get(), 0755) != 0)
      return errno;
    at = std::move(next);
  }
  // Also covers the case where nothing was missing and the loop did not run.
  if (::fstat(at.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 07777) != 0755 && ::fchmod(at.get(), 0755) != 0) return errno;
  out = std::move(at);
  return 0;
}

}  // namespace

// Returns the start time in clock ticks since boot, as /proc gives it, or nothing when the process
// is gone or the text does not parse.
std::optional<uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  files::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 64 * 1024) return std::nullopt;
  }
  // The command name may hold blanks and parentheses; the fields follow the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  std::string field;
  // Field 3 (the state) comes first after the name; the start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    // Blanks were skipped above, so an empty field means the text ended before field 22.
    if (end == pos) return std::nullopt;
    field = text.substr(pos, end - pos);
    pos = end;
  }
  char* rest = nullptr;
  unsigned long long value = std::strtoull(field.c_str(), &rest, 10);
  // The whole field must be a number; one without digits or with something after them is refused.
  if (rest == field.c_str() || *rest != '\0') return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<PeerCredentials> readPeerCredentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  // The kernel recorded pid, uid and gid for the connection, but the start time is looked up now.
  // It is 0 when it cannot be read, for instance because the peer has already exited.
  return PeerCredentials{cred.pid, cred.uid, cred.gid, processStartTime(cred.pid).value_or(0)};
}

// Server and client both get the path here, so they meet at the same socket as long as they run
// with the same setting and root.
fs::path servicePath(std::string_view serviceName) {
  auto& platform = Platform::current();
  std::string directory = platform.setting("ipc.serviceDirectory").value_or("/run/mendrel");
  return platform.paths().resolve(directory + "/" + std::string(serviceName) + ".socket");
}

std::string uint32Field(uint32_t value) {
  std::string out(4, '\0');
  // The highest byte goes first, with shifts of 24, 16, 8 and 0: 501 becomes 00 00 01 f5.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return out;
}

std::optional<uint32_t> readUint32Field(std::string_view field) {
  if (field.size() != 4) return std::nullopt;
  return readBigEndian(field.data());
}

// {"hello"} becomes 13 bytes: the body length 9, the field length 5 and the letters. The limits
// are kept by the reading side; a body over kMaxMessageBytes is still encoded here, and
// readMessage refuses it.
std::string encodeMessage(const Message& message) {
  std::string body;
  for (const std::string& field : message) body += uint32Field(static_cast<uint32_t>(field.size())) + field;
  return uint32Field(static_cast<uint32_t>(body.size())) + body;
}

std::optional<Message> decodeBody(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  Message out;
  size_t pos = 0;
  while (pos < body.size()) {
    // Tested only while bytes are left, so exactly kMaxFields fields pass and one more fails.
    if (body.size() - pos < 4 || out.size() == kMaxFields) return std::nullopt;
    uint32_t length = readBigEndian(body.data() + pos);
    pos += 4;
    // Compared with what is left instead of adding to pos, so a huge length cannot wrap around. A
    // length of 10 with 3 bytes left ends here.
    if (length > body.size() - pos) return std::nullopt;
    out.emplace_back(body.substr(pos, length));
    pos += length;
  }
  return out;
}

Expected<std::shared_ptr<ServiceConnection>> ServiceConnection::connect(std::string_view serviceName,
                                                                        std::chrono::seconds timeout) {
  fs::path path = servicePath(serviceName);
  auto address = addressOf(path);
  if (!address) return posixError("The service path is too long", ENAMETOOLONG);
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return posixError("Could not make a socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return posixError("Could not connect to " + std::string(serviceName), errno);
  // Set once connected, so the timeout covers the sends and receives of later calls but not the
  // connect itself.
  setTimeout(fd.get(), timeout);
  return std::make_shared<ServiceConnection>(std::move(fd));
}

Expected<Message> ServiceConnection::call(const Message& request) {
  if (!fd_) return posixError("The connection was invalidated", ENOTCONN);
  if (auto e = writeAll(fd_.get(), encodeMessage(request))) return *e;
  auto reply = readMessage(fd_.get());
  if (!reply) return reply.error();
  // An orderly close is an empty result and no error in readMessage, but here a reply was due, so
  // it becomes ECONNRESET.
  if (!*reply) return posixError("The service closed the connection", ECONNRESET);
  return std::move(**reply);
}

// Closes the descriptor; later calls stop at the check in call() with ENOTCONN.
void ServiceConnection::invalidate() { fd_.reset(); }

Expected<std::optional<Message>> ServicePeer::receive() { return readMessage(fd_.get()); }

OptionalError ServicePeer::send(const Message& message) {
  return writeAll(fd_.get(), encodeMessage(message));
}

Expected<std::unique_ptr<ServiceListener>> ServiceListener::listen(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !path.is_absolute()) return posixError("Not a socket path: " + path.string(), EINVAL);
  files::UniqueFd folder;
  if (int rc = openSocketFolder(path.parent_path(), folder))
    return posixError("Could not make " + path.parent_path().string(), rc);
  // Bound and changed by the folder's descriptor: the name cannot be swapped under us.
  auto address = addressOf("/proc/self/fd/" + std::to_string(folder.get()) + "/" + name);
  // The length limit applies to the short /proc path here, but clients connect by the full path,
  // which must fit as well.
  if (!address) return posixError("The service path is too long", ENAMETOOLONG);
  struct stat st;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a socket, such as one left by an earlier run, is replaced. Any other kind of file, a
    // symbolic link included, is left alone and reported.
    if (!S_ISSOCK(st.st_mode)) return posixError(path.string() + " is in the way", EEXIST);
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return posixError("Could not make a socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return posixError("Could not bind " + path.string(), errno);
  // bind applies the umask to the socket's mode, so it is set explicitly; on Linux a client needs
  // write permission to connect. It happens before listen(), and until then connections are
  // refused.
  if (::fchmodat(folder.get(), name.c_str(), 0666, 0) != 0)
    return posixError("Could not open " + path.string() + " to every user", errno);
  if (::listen(fd.get(), 64) != 0) return posixError("Could not listen at " + path.string(), errno);
  return std::make_unique<ServiceListener>(std::move(fd));
}

std::unique_ptr<ServiceListener> ServiceListener::fromActivation() {
#if QX_HAVE_LIBSYSTEMD
  // The argument 1 removes the activation variables from the environment, so child processes do
  // not take the sockets for their own.
  int count = sd_listen_fds(1);
  if (count < 1) return nullptr;
  int fd = SD_LISTEN_FDS_START;
  // Asks for a listening stream socket at any path. The result is 0 for no and negative for an
  // error, and both give null. Only the first passed descriptor is used.
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return nullptr;
  return std::make_unique<ServiceListener>(files::UniqueFd(fd));
#else
  return nullptr;
#endif
}

Expected<ServicePeer> ServiceListener::accept(std::chrono::seconds idle) {
  for (;;) {
    files::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      // A client that gave up before it was accepted is no failure of the listener, so the wait
      // goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return posixError("Could not accept a connection", errno);
    }
    auto credentials = readPeerCredentials(fd.get());
    // Without credentials the connection is dropped, as fd closes at the end of the pass, and the
    // next one is awaited; a returned peer has credentials from the kernel.
    if (!credentials) continue;
    setTimeout(fd.get(), idle);
    return ServicePeer(std::move(fd), *credentials);
  }
}

}  // namespace platform::ipc
