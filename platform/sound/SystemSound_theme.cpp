/*
 * Turns a sound number into a theme file and a player command, then runs that command as a
 * separate process. play() acts only on what plan() returns, so each reason for silence is decided
 * in plan() before a process is started. The recording variant starts nothing and appends to a
 * list under its mutex.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"
#include "platform/sound/SystemSound.h"

extern char** environ;

namespace platform::sound {
namespace fs = std::filesystem;

SystemSound& SystemSound::shared() {
  return *Platform::current().shared<SystemSound>([] { return new ThemeSystemSound(); });
}

std::optional<std::string> themeSoundName(int soundID) {
  if (soundID == kMoveToTrashSound) return "trash-empty";
  return std::nullopt;
}

std::optional<ThemeSystemSound::Plan> ThemeSystemSound::plan(int soundID) const {
  auto name = themeSoundName(soundID);
  if (!name) return std::nullopt;
  const Paths& paths = Platform::current().paths();
  fs::path file = paths.resolve("/usr/share/sounds/freedesktop/stereo/" + *name + ".oga");
  std::error_code e;
  if (!fs::is_regular_file(file, e)) return std::nullopt;
  // The PulseAudio socket is tried first, so paplay wins when both sockets exist.
  if (fs::exists(paths.runtimeDir / "pulse/native", e)) return Plan{file, "paplay"};
  if (fs::exists(paths.runtimeDir / "pipewire-0", e)) return Plan{file, "pw-play"};
  return std::nullopt;
}

void ThemeSystemSound::play(int soundID) {
  auto p = plan(soundID);
  if (!p) return;
  // argv needs writable char pointers, so both strings are copied into locals that outlive the
  // spawn call.
  std::string player = p->player;
  std::string file = p->file.string();
  char* argv[] = {player.data(), file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, player.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without a child there is nothing to reap, so a player that cannot be started ends here.
  if (rc != 0) return;
  // The player ends by itself; it is reaped without holding anyone up.
  runtime::concurrentExecutor().post([pid] {
    // A child nobody waits for would stay a zombie until this process ends.
    int status = 0;
    ::waitpid(pid, &status, 0);
  });
}

void RecordingSystemSound::play(int soundID) {
  runtime::MutexLock lock(mutex_);
  played_.push_back(soundID);
}

std::vector<int> RecordingSystemSound::played() const {
  runtime::MutexLock lock(mutex_);
  return played_;
}

}  // namespace platform::sound
