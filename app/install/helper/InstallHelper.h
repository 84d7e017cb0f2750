#pragma once
// What the install helper does with a request, and its serving loop.
//
// The helper trusts nothing the caller says: it takes the caller's uid and pid from the
// socket, asks the authority whether that process holds "mendrel.install", refuses a
// user id other than the peer's, and checks every path itself:
// - uninstall: the source's real path must lie inside one of the shared install folders
//   (no "..", no link on the way out) and the item itself must not be a link; the
//   destination must be the peer user's replacement folder joined with the source's
//   name. The folder is made (mode 0700, the peer's own) when missing, and the item is
//   moved there and given to the peer, who moves it on to their Trash.
// - install: the source must be a folder (not a link) of the peer user; the destination
//   must name a free item directly inside one of the shared install folders. The source
//   is copied there (links copied as links) under a temporary name and renamed into
//   place.
//
// The shared install folders are the platform setting "installHelper.sharedInstallPaths"
// (system paths separated by ":"), "/Library/PreferencePanes" by default, resolved under
// the platform root.

#include <filesystem>
#include <vector>

#include "app/install/helper/InstallHelperProtocol.h"
#include "platform/ipc/Service.h"

namespace mendrel::installhelper {

std::vector<std::filesystem::path> sharedInstallDirectories();

// The answer to one request from `peer`.
platform::ipc::Message handle(const platform::ipc::Message& request,
                              const platform::ipc::PeerCredentials& peer);

// Serves peers one after the other, each until it closes its connection; returns only
// when the listener fails.
int serve(platform::ipc::ServiceListener& listener);

}  // namespace mendrel::installhelper
