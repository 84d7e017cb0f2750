#pragma once
// Internal: posts that carry a message, for the distributed notification centre.
// Callers use DistributedNotificationCenter, not these.
//
// A name's posts are numbered by its post counter (the one `notify_post` counts up), so
// post N of a name is the Nth since the session folder was made. `postMessage` stores
// the message as post N in "<name>.msg/N" beside the counter, then counts, under the
// counter's lock; the counter's write is what watchers see, so a watcher that reads the
// counter finds every message up to it. A name keeps its last kKeptMessages messages;
// older ones are removed by later posts.
//
// Messages are at most kMaxMessageSize bytes; a file of another kind, a link or a
// larger file reads as none. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::notify::internal {

inline constexpr uint64_t kKeptMessages = 64;
inline constexpr size_t kMaxMessageSize = 64 * 1024;

uint32_t postMessage(std::string_view name, std::span<const uint8_t> message);
// The number of the name's last post; 0 when it has none.
uint32_t lastPost(std::string_view name, uint64_t* outNumber);
// The message of post `number`; none when it was removed or carried none.
std::optional<std::vector<uint8_t>> postedMessage(std::string_view name, uint64_t number);

}  // namespace platform::notify::internal
