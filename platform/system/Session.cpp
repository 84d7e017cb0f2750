/*
 * Identifies the session, the process and its user, letting platform settings override what the
 * system reports. The session identifier is computed, not stored: the boot id and the raw session
 * id are joined and hashed into UUID-shaped text, so calls within one session agree. Malformed
 * numbers in the settings are ignored.
 */
#include "platform/system/Session.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "platform/core/Platform.h"
#include "platform/files/Text.h"

namespace platform::system {
namespace {

// Returns an empty string when the file cannot be opened, which processName() takes as a cue to
// try its next source.
std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return std::string(files::trimEnd(line, "\n\r "));
}

uint64_t fnv1a(std::string_view text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Final avalanche so that close inputs give unrelated identifiers.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// A UUID-shaped text derived from `key`: the same key always gives the same text.
std::string uuidFrom(std::string_view key) {
  // Two seeds over the same key give two different 64-bit halves, together the 128 bits of a UUID.
  uint64_t hi = fnv1a(key, 0xcbf29ce484222325ULL);
  uint64_t lo = fnv1a(key, 0x84222325cbf29ce4ULL);
  // Bits 12 to 15 become 8, so a third group of 1234 turns into 8234.
  hi = (hi & ~0xF000ULL) | 0x8000ULL;                         // version nibble
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant bits
  // 32 hex digits, 4 hyphens and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32),
                unsigned((hi >> 16) & 0xFFFF), unsigned(hi & 0xFFFF), unsigned(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return out;
}

}  // namespace

std::optional<std::string> currentSessionUUID() {
  if (auto forced = Platform::current().setting("session.id")) {
    if (forced->empty()) return std::nullopt;
    return *forced;
  }
  std::optional<std::string> raw = internal::rawSessionID();
  if (!raw) return std::nullopt;
  // Session ids repeat after a reboot; the boot id tells the sessions apart.
  std::string boot = readFirstLine("/proc/sys/kernel/random/boot_id");
  return uuidFrom(boot + "/" + *raw);
}

std::string processName() {
  if (auto forced = Platform::current().setting("process.name")) return *forced;
  std::string comm = readFirstLine("/proc/self/comm");
  if (!comm.empty()) return comm;
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

uint32_t realUID() {
  if (auto forced = Platform::current().setting("process.uid")) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(forced->data(), forced->data() + forced->size(), v);
    // The whole text must be a number that fits; "501x" or an empty setting falls back to the real
    // user.
    if (ec == std::errc() && end == forced->data() + forced->size()) return v;
  }
  return static_cast<uint32_t>(::getuid());
}

std::vector<uint32_t> roleAccountUIDs() {
  auto configured = Platform::current().setting("system.roleAccountUIDs");
  // The defaults apply only when the setting is absent; an empty setting gives an empty list.
  if (!configured) return {248, 92};
  std::vector<uint32_t> uids;
  std::string_view rest = *configured;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(", \t");
    std::string_view part = rest.substr(0, end);
    uint32_t uid = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), uid);
    // Adjacent separators leave empty parts, which are skipped: "1, 2" splits into "1", "" and "2"
    // and gives 1 and 2.
    if (!part.empty() && ec == std::errc() && stop == part.data() + part.size()) uids.push_back(uid);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return uids;
}

}  // namespace platform::system
