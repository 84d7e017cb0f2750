#pragma once
// The version of the hosting protocol and the limits the host holds every extension to
// (README.md explains each). An extension is outside input: whatever it sends is bounded
// by these before the host acts on it, and whatever the host waits for has a deadline on
// the runtime's clock.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Settings {

// Sent by the host in every "open" and by the extension in "ready" (an extension that
// leaves it out speaks this version).
inline constexpr int64_t kHostingProtocolVersion = 1;

namespace limits {

// A line longer than this is dropped unread.
inline constexpr size_t kMaxLineBytes = size_t(4) << 20;
// Arrays and objects nested deeper than this make a line (or a request's JSON) unreadable.
inline constexpr size_t kMaxDepth = 64;
// What the host may have queued for one extension that does not read; beyond it the
// extension is disconnected as misbehaving.
inline constexpr size_t kMaxQueuedBytes = size_t(16) << 20;
// How long the host waits for a hosting's "ready", a service's answer and an accessory
// scene's "accessoryReady".
inline constexpr std::chrono::seconds kReadyTimeout{10};
inline constexpr std::chrono::seconds kAnswerTimeout{10};
inline constexpr std::chrono::seconds kAccessoryReadyTimeout{10};
// How long an ended extension has to exit after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kTerminationGrace{2};
// How much of a message from an extension a log line quotes.
inline constexpr size_t kLoggedBytes = 300;

}  // namespace limits
}  // namespace Settings
