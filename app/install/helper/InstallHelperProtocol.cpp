/*
 * Turns requests and statuses into flat lists of string fields and back, so that both ends agree
 * on one field order. Decoding checks the field count, the selector and the form of numbers, and
 * gives nullopt when one is off; paths and ids pass through unjudged.
 */
#include "app/install/helper/InstallHelperProtocol.h"

namespace mendrel::installhelper {

using platform::ipc::Message;

Message encode(const UninstallRequest& request) {
  return {kUninstallSelector, request.source, request.destination, request.authorization,
          platform::ipc::uint32Field(request.userID)};
}

Message encode(const InstallRequest& request) {
  return {kInstallSelector, request.source, request.destination, request.authorization,
          request.sandboxExtension};
}

std::optional<UninstallRequest> decodeUninstall(const Message& message) {
  // The count is tested first, so that fields 0 and 4 exist when they are read, even for an empty
  // message.
  if (message.size() != 5 || message[0] != kUninstallSelector) return std::nullopt;
  auto userID = platform::ipc::readUint32Field(message[4]);
  if (!userID) return std::nullopt;
  return UninstallRequest{message[1], message[2], message[3], *userID};
}

std::optional<InstallRequest> decodeInstall(const Message& message) {
  if (message.size() != 5 || message[0] != kInstallSelector) return std::nullopt;
  return InstallRequest{message[1], message[2], message[3], message[4]};
}

Message encodeStatus(Status status) { return {platform::ipc::uint32Field(static_cast<uint32_t>(status))}; }

std::optional<Status> decodeStatus(const Message& message) {
  if (message.size() != 1) return std::nullopt;
  auto value = platform::ipc::readUint32Field(message[0]);
  if (!value) return std::nullopt;
  // A number without a named constant passes through: a field of 100 gives status 100.
  return static_cast<Status>(*value);
}

}  // namespace mendrel::installhelper
