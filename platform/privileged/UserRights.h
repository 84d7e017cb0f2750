#pragma once
// Work in a user's own folders, done with that user's own rights.
//
// A privileged process never resolves a path inside a user's home as root: the user may
// have put a link anywhere on the way. It starts a child instead: its own executable
// ("/proc/self/exe") in the user-rights mode, through posix_spawn, so that nothing runs
// between fork and exec in a process with many threads. The child drops to the user for
// good (setgroups to the user's group alone, setresgid, setresuid, then it checks that
// setuid(0) fails), does the one job it was started for and reports over a socket pair:
// a folder's descriptor (SCM_RIGHTS), or a stream of the items of a tree. The parent
// trusts the child no more than the user: it checks a descriptor again, and writes only
// folders, plain files and links, under names it checks, from the stream.
//
// The program's main hands its arguments to `runUserRightsChild` when the first one is
// kUserRightsMode, before it does anything else. The child runs with an empty
// environment and needs no platform. Each call waits at most `deadline` for its child,
// then kills it.
//
// Errors are errno values (generic category), plus FileError::notPrivate for a folder
// that is not the user's own 0700 folder. Thread-safe: every call has its own child.
// A test process names the executable to start with the test switch
// "privileged.testing.userRightsExecutable".

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/UniqueFd.h"
#include "platform/runtime/Executor.h"

namespace platform::privileged {

inline constexpr const char* kUserRightsMode = "--user-rights";

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Opens the folder `directory` (absolute) as `user`, making it and the folders missing
// above it (mode 0700). The last one must be a real folder, not a link, of the user, with
// mode 0700.
std::error_code openUserDirectory(const UserIdentity& user, const std::filesystem::path& directory,
                                  runtime::Duration deadline, files::UniqueFd& out);

// Where a tree copy went wrong: what the user's rights met in the source (a link at the
// top, a missing or foreign folder, an item that is no folder, file or link), or the copy.
enum class CopyFault { none, source, copy };
struct CopyResult {
  CopyFault fault = CopyFault::none;
  std::error_code code;
  explicit operator bool() const { return fault != CopyFault::none; }
};

// Reads the tree at `source` (absolute) as `user` and writes a copy of it as the new
// folder `name` inside the folder `into`. The top must be a real folder that belongs to
// the user; inside, folders, plain files and links (copied as links) only. The copy
// belongs to this process's user, and its modes are the source's without set-id and
// sticky bits and without write for group and others. The top stays 0700 until the copy
// is whole. On failure, what was written is left for the caller to remove.
CopyResult copyUserTree(const UserIdentity& user, const std::filesystem::path& source, int into,
                        const std::string& name, runtime::Duration deadline);

// The child's side; returns its exit status.
int runUserRightsChild(int argc, char** argv);

}  // namespace platform::privileged
