/*
 * Formats a log record as one line of text and writes it to a file descriptor. `write` has `line`
 * build the whole text first, newline included, and then offers it to the kernel in one piece.
 * `line` is static and gets the process name and pid as arguments, so its result depends on its
 * inputs alone.
 */
#include <errno.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/Sinks.h"

namespace platform::log {

namespace {

const char* kindWord(Kind kind) {
  switch (kind) {
    case Kind::SignpostEvent: return "event";
    case Kind::SignpostBegin: return "begin";
    case Kind::SignpostEnd: return "end";
    case Kind::Message: break;
  }
  return "";
}

}  // namespace

StderrSink::StderrSink(int fd) : fd_(fd) {}

std::string StderrSink::line(const Record& record, std::string_view process, long pid) {
  std::string out;
  out.reserve(record.redacted.size() + 64);
  out.append(process);
  out += '[';
  out += std::to_string(pid);
  out += "] ";
  out += record.kind == Kind::Message ? levelName(record.level) : "signpost";
  if (!record.subsystem.empty()) {
    out += ' ';
    out += record.subsystem;
    // Nested on purpose: a category without a subsystem is not printed.
    if (!record.category.empty()) {
      out += ':';
      out += record.category;
    }
  }
  out += ": ";
  if (record.kind != Kind::Message) {
    out += record.signpostName;
    out += ' ';
    out += kindWord(record.kind);
    out += ": ";
  }
  out += record.redacted;
  out += '\n';
  return out;
}

void StderrSink::write(const Record& record) {
  std::string text = line(record, program_invocation_short_name, long(::getpid()));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // After a short write, say 60 of 100 bytes, the loop goes on with the other 40.
    p += n;
    left -= size_t(n);
  }
}

}  // namespace platform::log
