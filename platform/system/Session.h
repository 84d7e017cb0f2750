#pragma once
// The login session and the process.
//
// `currentSessionUUID()` identifies the login session the process belongs to: the same
// text for every process of the session, a different one for another session (also
// after a reboot). It comes from the logind session of the process, or the kernel's
// audit session id where logind is absent, and is none when the process belongs to no
// session. The platform setting "session.id" overrides it ("" means none).
//
// `processName()` is the executable's short name (setting "process.name" overrides it);
// `realUID()` the real user id (setting "process.uid" overrides it).
//
// `roleAccountUIDs()` are the user ids of the system's role accounts: the setting
// "system.roleAccountUIDs" (decimal ids separated by commas or blanks; an empty value
// means none; a part that is not an id is ignored), 248 and 92 when it is unset.
//
// Thread-safe; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::system {

std::optional<std::string> currentSessionUUID();

std::string processName();

uint32_t realUID();

std::vector<uint32_t> roleAccountUIDs();

namespace internal {
// The raw session id of the process (logind session name or audit session id), none when
// the process has none. Implemented by the backend.
std::optional<std::string> rawSessionID();
}  // namespace internal

}  // namespace platform::system
