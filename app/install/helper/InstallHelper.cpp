#include "app/install/helper/InstallHelper.h"

#include <string>

#include "platform/authorization/Authorization.h"
#include "platform/bundle/Bundle.h"
#include "platform/core/Platform.h"
#include "platform/log/Log.h"
#include "platform/privileged/PeerFiles.h"

namespace mendrel::installhelper {

namespace fs = std::filesystem;
using platform::privileged::SourceVerdict;

namespace {

constexpr const char* kSharedPathsSetting = "installHelper.sharedInstallPaths";

void logLine(platform::log::Level level, const std::string& text) {
  platform::log::defaultLog().log(level, "qxinstallhelper: %{public}s", {platform::log::Arg(text)});
}

Status authorize(const platform::ipc::PeerCredentials& peer, const std::string& externalForm) {
  if (externalForm.size() != platform::authorization::kExternalFormSize) return kNotAuthorized;
  auto subject = platform::authorization::processSubject(peer.pid, peer.uid);
  if (!subject) return kNotAuthorized;
  auto status = platform::authorization::AuthorizationService::shared().check(*subject, kInstallRight, false);
  return status == platform::authorization::kSuccess ? kSuccess : kNotAuthorized;
}

Status uninstall(const UninstallRequest& request, const platform::ipc::PeerCredentials& peer) {
  if (request.userID != peer.uid) return kUserMismatch;
  if (Status status = authorize(peer, request.authorization)) return status;
  fs::path resolved;
  switch (platform::privileged::judgeSource(request.source, sharedInstallDirectories(), &resolved)) {
    case SourceVerdict::inside: break;
    case SourceVerdict::link: return kSourceIsLink;
    case SourceVerdict::missing:
    case SourceVerdict::outside: return kSourceRefused;
  }
  auto directory = platform::privileged::userReplacementDirectory(peer.uid);
  std::string name = resolved.filename().string();
  if (!directory || fs::path(request.destination) != *directory / name) return kDestinationRefused;
  if (auto e = platform::privileged::preparePeerDirectory(*directory, peer.uid, peer.gid)) {
    logLine(platform::log::Level::Error, "cannot prepare " + directory->string() + ": " + e.message());
    return kDestinationRefused;
  }
  if (auto e = platform::privileged::moveToPeer(resolved, *directory, name, peer.uid, peer.gid)) {
    logLine(platform::log::Level::Error, "cannot move " + resolved.string() + ": " + e.message());
    return kMoveFailed;
  }
  return kSuccess;
}

Status install(const InstallRequest& request, const platform::ipc::PeerCredentials& peer) {
  if (Status status = authorize(peer, request.authorization)) return status;
  std::error_code e;
  fs::path source(request.source);
  auto sourceStatus = fs::symlink_status(source, e);
  if (e || !fs::is_directory(sourceStatus))
    return fs::is_symlink(sourceStatus) ? kSourceIsLink : kSourceRefused;
  fs::path destination(request.destination);
  std::string name = destination.filename().string();
  if (!platform::bundle::isPlainComponent(name)) return kDestinationRefused;
  bool inShared = false;
  for (const fs::path& folder : sharedInstallDirectories()) {
    fs::path parent = fs::canonical(destination.parent_path(), e);
    if (!e && parent == fs::canonical(folder, e) && !e) inShared = true;
  }
  if (!inShared || fs::exists(fs::symlink_status(destination, e))) return kDestinationRefused;
  if (!platform::privileged::isOwnedBy(source, peer.uid)) return kSourceRefused;
  fs::path staging = destination.parent_path() / ("." + name + ".installing");
  fs::remove_all(staging, e);
  fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, e);
  if (!e) fs::rename(staging, destination, e);
  if (e) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    logLine(platform::log::Level::Error, "cannot install " + source.string() + ": " + e.message());
    return kMoveFailed;
  }
  return kSuccess;
}

}  // namespace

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

platform::ipc::Message handle(const platform::ipc::Message& request,
                              const platform::ipc::PeerCredentials& peer) {
  if (request.empty()) return encodeStatus(kMalformedRequest);
  Status status = kUnknownOperation;
  if (request[0] == kUninstallSelector) {
    auto decoded = decodeUninstall(request);
    status = decoded ? uninstall(*decoded, peer) : kMalformedRequest;
  } else if (request[0] == kInstallSelector) {
    auto decoded = decodeInstall(request);
    status = decoded ? install(*decoded, peer) : kMalformedRequest;
  }
  logLine(platform::log::Level::Info, request[0].substr(0, 64) + " from uid " + std::to_string(peer.uid) +
                                          " pid " + std::to_string(peer.pid) + ": status " +
                                          std::to_string(status));
  return encodeStatus(status);
}

int serve(platform::ipc::ServiceListener& listener) {
  for (;;) {
    auto peer = listener.accept();
    if (!peer) {
      logLine(platform::log::Level::Error, peer.error().localizedDescription);
      return 1;
    }
    for (;;) {
      auto message = peer->receive();
      if (!message || !*message) break;
      if (auto e = peer->send(handle(**message, peer->credentials()))) break;
    }
  }
}

}  // namespace mendrel::installhelper
