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
// How much of a message from an extension a log line quotes; also where a line of its
// output is cut.
inline constexpr size_t kLoggedBytes = 300;
// What one connection may have waiting for the main thread (ExtensionInbox.h): jobs, and
// the bytes of the messages that caused them. A full inbox stops the host reading the
// connection until the main thread has taken it down to half.
inline constexpr size_t kInboxMessages = 1024;
inline constexpr size_t kInboxBytes = size_t(8) << 20;
// How many of one connection's jobs the main thread runs before it lets other work run.
inline constexpr size_t kInboxMessagesPerTurn = 64;
// An extension's standard output and error go to the host's log: at most this many lines
// a second (the rest are dropped and counted), and at most this many bytes read a second
// (past it the host reads nothing more until the next second).
inline constexpr size_t kOutputLinesPerSecond = 100;
inline constexpr size_t kOutputBytesPerSecond = size_t(1) << 20;
// After this much traffic on one connection, the host gives freed memory back to the
// system once the connection is quiet again.
inline constexpr size_t kTrimAfterBytes = size_t(8) << 20;

}  // namespace limits
}  // namespace Settings
