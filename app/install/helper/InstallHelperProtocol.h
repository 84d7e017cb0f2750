#pragma once
// The install helper's protocol, shared by the application (the caller) and the helper
// executable (qxinstallhelper). The wire format is in README.md next to this file.
//
// A request is one message (platform/ipc) whose first field is the operation's selector;
// the answer is one message with one field, a big-endian int32 status (0 = success).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/Service.h"

namespace mendrel::installhelper {

inline constexpr const char* kServiceName = "com.velmora.mendrel.InstallHelper";
inline constexpr const char* kInstallRight = "mendrel.install";

inline constexpr const char* kInstallSelector = "install:destination:authorization:sandboxExtension:reply:";
inline constexpr const char* kUninstallSelector = "uninstall:destination:authorization:userID:reply:";

using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kMalformedRequest = 1;    // not a request of this protocol
inline constexpr Status kUnknownOperation = 2;    // a selector the helper does not serve
inline constexpr Status kNotAuthorized = 3;       // the peer does not hold "mendrel.install"
inline constexpr Status kUserMismatch = 4;        // the user id is not the peer's
inline constexpr Status kSourceRefused = 5;       // missing, or outside the shared install folders
inline constexpr Status kSourceIsLink = 6;        // the item at the source is a link
inline constexpr Status kDestinationRefused = 7;  // not where the helper puts this item
inline constexpr Status kMoveFailed = 8;          // the file system refused the move or copy

struct UninstallRequest {
  std::string source;
  std::string destination;
  std::string authorization;  // the external form, 32 bytes
  uint32_t userID = 0;
};

struct InstallRequest {
  std::string source;
  std::string destination;
  std::string authorization;
  std::string sandboxExtension;
};

platform::ipc::Message encode(const UninstallRequest& request);
platform::ipc::Message encode(const InstallRequest& request);
std::optional<UninstallRequest> decodeUninstall(const platform::ipc::Message& message);
std::optional<InstallRequest> decodeInstall(const platform::ipc::Message& message);

platform::ipc::Message encodeStatus(Status status);
// None when the answer is not exactly one four-byte field.
std::optional<Status> decodeStatus(const platform::ipc::Message& message);

}  // namespace mendrel::installhelper
