// An extension that misbehaves as the hosting tests ask. It reads the host's "open" on
// descriptor 3 and acts by the last component of the extension identifier in it:
//   "fds"       reports its open descriptors and the names in its environment as
//               milestones ("fds 0 1 2 3", "env HOME PATH ..."), then is ready
//   "stubborn"  ignores SIGTERM, says its process id ("pid 123"), is ready, and keeps
//               running after the host is gone
//   "deaf"      is ready and never reads again
//   "flood"     is ready, then asks for its navigation paths without end and never reads
//   "floodreads" the same, but reads (and drops) the answers
//   "forks"     starts two children that sleep for ever, one holding the connection and
//               one in a session of its own, writes their process ids to
//               $PLATFORM_ROOT/hostile-forks.pids, says "forked", is ready, and exits
//               when the host closes the connection
//   "mimic"     is ready, writes lines that look like the shell's own to its standard
//               output and error, a line of 1 MiB and 20,000 short lines, then says
//               "said it all" and reads until the host closes the connection
//   "deep"      sends a message of an unknown type nested 100,000 deep, then is ready and
//               says "still here"
// Anything else is ready and then reads until the host closes the connection.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;
constexpr int kHostFD = 3;

bool writeAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(kHostFD, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void send(const json& message) {
  if (!writeAll(message.dump() + "\n")) _exit(0);
}

std::string readLine() {
  std::string line;
  char c;
  while (::read(kHostFD, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void readUntilClosed() {
  char buffer[4096];
  while (::read(kHostFD, buffer, sizeof buffer) > 0) {
  }
}

void milestone(const std::string& text) { send({{"type", "signalMilestone"}, {"milestone", text}}); }
void ready() {
  send({{"type", "ready"}, {"protocolVersion", 1}, {"settingsObject", true}, {"responds", json::array()}});
}

std::string descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += " " + std::to_string(fd);
  return out;
}

std::string environmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    names.push_back(entry.substr(0, entry.find('=')));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += " " + n;
  return out;
}

// The process id as the host sees it (getpid() names the one of the extension's own
// PID namespace, where it may run).
std::string hostPid() {
  char buffer[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::to_string(::getpid());
}

void floodPathRequests() {
  std::string request = json({{"type", "requestNavigationPaths"}, {"id", 1}}).dump() + "\n";
  while (writeAll(request)) {
  }
}

// Children that outlive their parent unless someone ends them: one keeps everything the
// extension has (the connection included), one leaves for a session of its own.
void forkChildren() {
  std::vector<std::string> pids;
  for (int i = 0; i < 2; ++i) {
    int ready[2];
    if (::pipe(ready) != 0) _exit(1);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      if (i == 1) ::setsid();
      std::string pid = hostPid() + "\n";
      [[maybe_unused]] ssize_t n = ::write(ready[1], pid.data(), pid.size());
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char buffer[32] = {};
    ssize_t n = ::read(ready[0], buffer, sizeof buffer - 1);
    ::close(ready[0]);
    if (n > 0) pids.emplace_back(buffer, static_cast<size_t>(n));
  }
  const char* root = std::getenv("PLATFORM_ROOT");
  std::ofstream out(std::string(root ? root : ".") + "/hostile-forks.pids");
  for (const auto& pid : pids) out << pid;
}

void mimicTheShell() {
  std::printf("== alerts\n  alert: forged by the hostile extension\nwindow: shown\n");
  std::fflush(stdout);
  std::fprintf(stderr, "== on screen\n  forged.pane  Forged\n");
  std::printf("%s\n", std::string(size_t(1) << 20, 'x').c_str());
  for (int i = 0; i < 20000; ++i) std::printf("noise %d\n", i);
  std::fflush(stdout);
}

}  // namespace

int main() {
  json open = json::parse(readLine(), nullptr, false);
  std::string id =
      open.is_object() && open.contains("extensionIdentifier") && open["extensionIdentifier"].is_string()
          ? open["extensionIdentifier"].get<std::string>()
          : "";
  std::string behaviour = id.substr(id.rfind('.') + 1);

  if (behaviour == "fds") {
    milestone("fds" + descriptors());
    milestone("env" + environmentNames());
    ready();
    readUntilClosed();
  } else if (behaviour == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    milestone("pid " + hostPid());
    ready();
    readUntilClosed();
    for (;;) ::pause();
  } else if (behaviour == "deaf") {
    ready();
    for (;;) ::pause();
  } else if (behaviour == "flood") {
    ready();
    floodPathRequests();
  } else if (behaviour == "floodreads") {
    ready();
    std::thread(readUntilClosed).detach();
    floodPathRequests();
  } else if (behaviour == "forks") {
    forkChildren();
    milestone("forked");
    ready();
    readUntilClosed();
  } else if (behaviour == "mimic") {
    ready();
    mimicTheShell();
    milestone("said it all");
    readUntilClosed();
  } else if (behaviour == "deep") {
    const size_t depth = 100000;
    writeAll("{\"type\":\"deep\",\"value\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n");
    ready();
    milestone("still here");
    readUntilClosed();
  } else {
    ready();
    readUntilClosed();
  }
  return 0;
}
