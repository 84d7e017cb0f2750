#pragma once
// What the install helper does with a request, and how it serves its peers.
//
// The helper trusts nothing the caller says: it takes the caller's uid, pid and start
// time from the socket when it accepts the connection, refuses a process that has gone
// or whose start time has changed since, asks the authority whether that process holds
// "mendrel.install", refuses a user id other than the peer's, and checks every path
// itself. Whatever lies in the user's home is opened or read by a child with the user's
// own rights (platform/privileged/UserRights.h); root works from descriptors.
// - uninstall: the source must be a pane bundle (a real folder named "*.prefPane")
//   directly inside one of the shared install folders; the destination must be
//   "<the user's replacement folder>/<one folder name>/<the source's name>". The child
//   opens (or makes) that one folder, the user's own with mode 0700; root moves the
//   bundle into it from the shared folder's descriptor, replacing nothing, and gives it
//   to the user by its descriptor.
// - install: the destination must name a free item directly inside one of the shared
//   install folders; the source must be a real folder of the peer user. The child reads
//   it and streams it; root writes the copy (root's, no set-id bits, not writable by
//   others) under a hidden name and renames it into place.
//
// The shared install folders are the platform setting "installHelper.sharedInstallPaths"
// (system paths separated by ":"), "/Library/PreferencePanes" by default, resolved under
// the platform root.

#include <filesystem>
#include <memory>
#include <vector>

#include "app/install/helper/InstallHelperProtocol.h"
#include "platform/ipc/Service.h"
#include "platform/ipc/ServiceServer.h"

namespace mendrel::installhelper {

std::vector<std::filesystem::path> sharedInstallDirectories();

// The bounds of serving: 32 connections in all, 4 of one uid, 10 s for a whole request.
// A test build may shorten the deadline with the switch
// "installHelper.testing.requestDeadlineMilliseconds".
platform::ipc::ServerLimits serverLimits();

// The answer to one request from `peer`.
Status handleRequest(const platform::ipc::Message& request, const platform::ipc::PeerCredentials& peer);
platform::ipc::Message handle(const platform::ipc::Message& request,
                              const platform::ipc::PeerCredentials& peer);

// Serves peers side by side (platform/ipc/ServiceServer.h) on the calling thread, the
// requests' work on the runtime's concurrent executor; a malformed or unknown request is
// answered (status 1 or 2) and its connection closed. Returns only when the listener
// fails.
int serve(std::unique_ptr<platform::ipc::ServiceListener> listener);

}  // namespace mendrel::installhelper
