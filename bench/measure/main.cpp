// measure OUT PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS (and this process's environment), waits for it with wait4 and
// writes "<seconds> <peak resident kilobytes> <exit status>" to the file OUT; exit
// status 0, or 2 on wrong usage or when PROGRAM cannot be started.
//
// A process's peak resident set (ru_maxrss) includes the memory of the process it was
// started from, as it was when it started: a benchmark that holds its data starts its
// children through this small program, so that their peak is their own.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure OUT PROGRAM [ARGS...]\n");
    return 2;
  }
  auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
    std::fprintf(stderr, "measure: cannot start %s\n", argv[2]);
    return 2;
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) return 2;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
  return std::fclose(out) == 0 ? 0 : 2;
}
