/*
 * Carries out installs and removals of bundles in the shared folders on behalf of connected users.
 * serve() runs a server whose handler passes each message to handleRequest, which picks uninstall
 * or install by the first element and sends a Status back. Both authorize the peer first, then
 * check the paths against sharedInstallDirectories() and the peer's replacement directory, and
 * only then touch files. Whose rights apply is taken from the connection's credentials, not from
 * the request. No state is kept in memory between requests.
 */
#include "app/install/helper/InstallHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/authorization/Authorization.h"
#include "platform/core/Platform.h"
#include "platform/core/TestSwitches.h"
#include "platform/log/Log.h"
#include "platform/privileged/PeerFiles.h"
#include "platform/privileged/UserRights.h"
#include "platform/runtime/Executor.h"

namespace mendrel::installhelper {

namespace fs = std::filesystem;
namespace privileged = platform::privileged;
using platform::privileged::SourceVerdict;

namespace {

constexpr const char* kSharedPathsSetting = "installHelper.sharedInstallPaths";
// The bundles that may leave a shared folder: the extension the legacy pane loader
// accepts (in any letter case).
const std::vector<std::string> kPaneBundleExtensions = {"prefPane"};
// How long the child with the user's rights may take for its part of one request.
constexpr auto kUserWorkDeadline = std::chrono::seconds(60);

// The text goes in as an argument and not as the format, so a percent sign in a path sent by a
// peer is printed as it is.
void logLine(platform::log::Level level, const std::string& text) {
  platform::log::defaultLog().log(level, "qxinstallhelper: %{public}s", {platform::log::Arg(text)});
}

Status authorize(const platform::ipc::PeerCredentials& peer, const std::string& externalForm) {
  if (externalForm.size() != platform::authorization::kExternalFormSize) return kNotAuthorized;
  // The process that connected must still be the one at that pid: a process that has
  // gone, or another one that got its pid, is not asked about.
  auto startTime = platform::ipc::processStartTime(peer.pid);
  // A start time of 0 is treated as unknown and refused, since it could not tell the peer from a
  // later process with the same pid.
  if (peer.startTime == 0 || !startTime || *startTime != peer.startTime) return kNotAuthorized;
  platform::authorization::Subject subject{peer.pid, peer.startTime, peer.uid};
  auto status = platform::authorization::AuthorizationService::shared().check(subject, kInstallRight, false);
  // A cancelled check and a denied one both become kNotAuthorized; the peer learns only that it
  // was not granted the right.
  return status == platform::authorization::kSuccess ? kSuccess : kNotAuthorized;
}

privileged::UserIdentity userOf(const platform::ipc::PeerCredentials& peer) {
  return {peer.uid, privileged::userGroup(peer.uid, peer.gid)};
}

Status uninstall(const UninstallRequest& request, const platform::ipc::PeerCredentials& peer) {
  // The uid in the request is only compared, never used: everything below works with the one from
  // the connection.
  if (request.userID != peer.uid) return kUserMismatch;
  // Works because kSuccess converts to false, so any other status leaves at once. It must stay
  // zero.
  if (Status status = authorize(peer, request.authorization)) return status;
  privileged::SharedItem item;
  // Fills in `item`, whose name the destination is checked against and which is what gets moved. A
  // link has an answer of its own; the other three verdicts share one, so the reply does not tell
  // a missing path from one outside.
  switch (privileged::judgeSource(request.source, sharedInstallDirectories(), kPaneBundleExtensions, &item)) {
    case SourceVerdict::inside: break;
    case SourceVerdict::link: return kSourceIsLink;
    case SourceVerdict::missing:
    case SourceVerdict::notBundle:
    case SourceVerdict::outside: return kSourceRefused;
  }
  // "<replacement>/<one folder of this removal>/<the bundle's name>".
  auto replacement = privileged::userReplacementDirectory(peer.uid);
  // For ".../Replacement/Removal-x/A.prefPane" the folder is "Removal-x" and the path two levels
  // up must equal the replacement directory. With ".../Replacement/A.prefPane" the folder would be
  // "Replacement" and that path one level too high, so it is refused. Only the folder's name is
  // used from here on; the path to open is built anew from the helper's own value.
  fs::path destination(request.destination);
  std::string folder = destination.parent_path().filename().string();
  if (!replacement || destination.filename() != item.name || !privileged::isPlainName(folder) ||
      destination.parent_path().parent_path() != *replacement)
    return kDestinationRefused;
  auto user = userOf(peer);
  platform::files::UniqueFd into;
  // Opened with the user's rights, so the user cannot name a folder they could not open
  // themselves. The move then goes through this descriptor, which keeps meaning the same directory
  // even if the path is renamed or replaced in between.
  if (auto e = privileged::openUserDirectory(user, *replacement / folder, kUserWorkDeadline, into)) {
    logLine(platform::log::Level::Error,
            "cannot open " + (*replacement / folder).string() + " as uid " + std::to_string(peer.uid) + ": " +
                e.message());
    // What the user's rights met is the destination's fault; a child that did not answer
    // is the helper's.
    bool childFailed = e == std::errc::timed_out || e == std::errc::broken_pipe || e == std::errc::protocol_error;
    return childFailed ? kMoveFailed : kDestinationRefused;
  }
  if (auto e = privileged::moveToPeer(item, into.get(), user.uid, user.gid)) {
    logLine(platform::log::Level::Error, "cannot move " + request.source + ": " + e.message());
    return kMoveFailed;
  }
  return kSuccess;
}

// The copy's hidden name while it is being written, removed as root from the shared
// folder (root's own) when a copy fails or an earlier one was left behind.
void removeStaging(const fs::path& folder, const std::string& staging) {
  std::error_code ignored;
  // remove_all does not follow links: if the hidden name is a link, the link goes and its target
  // stays. A name that does not exist is no error, which is the usual case before a copy.
  fs::remove_all(fs::canonical(folder, ignored) / staging, ignored);
}

// Copies the bundle under a hidden name in the shared folder and renames it when it is complete,
// so that a half-written bundle is never seen under its final name.
Status install(const InstallRequest& request, const platform::ipc::PeerCredentials& peer) {
  if (Status status = authorize(peer, request.authorization)) return status;
  fs::path destination(request.destination);
  std::string name = destination.filename().string();
  if (!privileged::isPlainName(name)) return kDestinationRefused;
  std::optional<fs::path> shared;
  for (const fs::path& folder : sharedInstallDirectories()) {
    std::error_code e;
    // The peer may write the folder as the setting has it or with its links resolved.
    if (destination.parent_path() == folder || destination.parent_path() == fs::canonical(folder, e)) shared = folder;
  }
  if (!shared) return kDestinationRefused;
  std::error_code e;
  // The check for the name, the copy and the rename all go through this one descriptor, so they
  // act on the same directory.
  platform::files::UniqueFd folder(::open(fs::canonical(*shared, e).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (e || !folder) return kDestinationRefused;
  struct stat st;
  // Links are not followed, so a dangling link also counts as a name in use. An error other than
  // ENOENT is refused as well, because it does not prove that the name is free.
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return kDestinationRefused;
  // "A.prefPane" becomes ".A.prefPane.installing". Being in the same directory as the final name
  // is what lets a plain rename finish the install.
  const std::string staging = "." + name + ".installing";
  removeStaging(*shared, staging);
  fs::path source(request.source);
  // A relative path would be resolved against the helper's working directory, which means nothing
  // to the peer.
  if (!source.is_absolute()) return kSourceRefused;
  auto copied = privileged::copyUserTree(userOf(peer), source, folder.get(), staging, kUserWorkDeadline);
  if (copied) {
    removeStaging(*shared, staging);
    logLine(platform::log::Level::Error, "cannot install " + request.source + ": " + copied.code.message());
    // A fault in the copying is the helper's; the rest is laid on the source.
    // too_many_symbolic_link_levels is ELOOP, the error Linux gives when a link is opened with
    // O_NOFOLLOW.
    if (copied.fault == privileged::CopyFault::copy) return kMoveFailed;
    return copied.code == std::errc::too_many_symbolic_link_levels ? kSourceIsLink : kSourceRefused;
  }
  // The copy may have taken long enough for someone else to take the name. RENAME_NOREPLACE makes
  // the kernel check again in the same step as the rename, and EEXIST then gets the same answer as
  // the check before the copy.
  if (::renameat2(folder.get(), staging.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because the clean-up below may change errno before it is logged and judged.
    int code = errno;
    removeStaging(*shared, staging);
    logLine(platform::log::Level::Error, "cannot install " + request.source + ": " + std::strerror(code));
    return code == EEXIST ? kDestinationRefused : kMoveFailed;
  }
  return kSuccess;
}

}  // namespace

// Splits the setting at colons, anew on each call. "/a:/b" gives "/a" from 0 to 2 and "/b" from 3
// to 5, then start is 6 and the loop ends. Empty and relative parts are dropped, so a setting that
// is present but empty gives no folders at all, not the default.
std::vector<fs::path> sharedInstallDirectories() {
  auto& platform = platform::Platform::current();
  std::string setting = platform.setting(kSharedPathsSetting).value_or("/Library/PreferencePanes");
  std::vector<fs::path> out;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(':', start);
    if (end == std::string::npos) end = setting.size();
    std::string part = setting.substr(start, end - start);
    if (!part.empty() && part.front() == '/') out.push_back(platform.paths().resolve(part));
    start = end + 1;
  }
  return out;
}

platform::ipc::ServerLimits serverLimits() {
  platform::ipc::ServerLimits limits;
  if (auto deadline = platform::testSwitch("installHelper.testing.requestDeadlineMilliseconds")) {
    long milliseconds = std::strtol(deadline->c_str(), nullptr, 10);
    // strtol gives 0 for text that is not a number, so "abc", "0" and "-5" all keep the default
    // deadline, while "250" sets 250 milliseconds.
    if (milliseconds > 0) limits.requestDeadline = std::chrono::milliseconds(milliseconds);
  }
  return limits;
}

Status handleRequest(const platform::ipc::Message& request, const platform::ipc::PeerCredentials& peer) {
  Status status = kUnknownOperation;
  std::string operation = "an unknown operation";
  // Has to come first: the branches below read request[0], which an empty message does not have.
  if (request.empty()) {
    status = kMalformedRequest;
    operation = "an empty request";
  } else if (request[0] == kUninstallSelector) {
    operation = kUninstallSelector;
    auto decoded = decodeUninstall(request);
    status = decoded ? uninstall(*decoded, peer) : kMalformedRequest;
  } else if (request[0] == kInstallSelector) {
    operation = kInstallSelector;
    auto decoded = decodeInstall(request);
    status = decoded ? install(*decoded, peer) : kMalformedRequest;
  }
  // One line for each request, whatever its outcome. The operation is one of the fixed texts
  // above, so an unknown selector sent by a peer is not copied into the log.
  logLine(platform::log::Level::Info, operation + " from uid " + std::to_string(peer.uid) + " pid " +
                                          std::to_string(peer.pid) + ": status " + std::to_string(status));
  return status;
}

// Gives the same answer as the handler in serve(), without the decision whether the connection
// should end after it.
platform::ipc::Message handle(const platform::ipc::Message& request,
                              const platform::ipc::PeerCredentials& peer) {
  return encodeStatus(handleRequest(request, peer));
}

int serve(std::unique_ptr<platform::ipc::ServiceListener> listener) {
  platform::ipc::ServiceServer::Handlers handlers;
  handlers.handle = [](const platform::ipc::Message& request, const platform::ipc::PeerCredentials& peer) {
    Status status = handleRequest(request, peer);
    // A peer that does not speak the protocol gets its answer and nothing more.
    return platform::ipc::Answer{encodeStatus(status), status == kMalformedRequest || status == kUnknownOperation};
  };
  handlers.malformedAnswer = encodeStatus(kMalformedRequest);
  handlers.refused = [](const platform::ipc::PeerCredentials& peer, platform::ipc::Refusal why) {
    logLine(platform::log::Level::Error, "refused a connection from uid " + std::to_string(peer.uid) + " pid " +
                                             std::to_string(peer.pid) + ": " +
                                             std::string(platform::ipc::describe(why)));
  };
  platform::ipc::ServiceServer server(std::move(listener), serverLimits(), std::move(handlers),
                                      platform::runtime::concurrentExecutor());
  auto error = server.run();
  logLine(platform::log::Level::Error, error ? error->localizedDescription : "the server stopped");
  // run() is expected to go on serving, so coming back from it counts as a failure for the caller
  // even when there is no error to log.
  return 1;
}

}  // namespace mendrel::installhelper
