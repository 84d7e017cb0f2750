/*
 * Turns a folder tree into a sorted list of entries, turns that list into text and back, and
 * compares two such lists. collect walks the tree, hashing regular files and recording link
 * targets without following them. encode writes one line per entry, and decode accepts only the
 * exact form encode gives for files and links in path order. firstDifference steps through two
 * lists together, so both must be sorted by path as collect and decode leave them.
 */
#include "platform/codesign/internal/Manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files/ReadFile.h"

namespace platform::codesign::internal {
namespace {

using Fd = files::UniqueFd;

constexpr std::string_view kHeader = "codesign-manifest 1 sha256";

// Builds the message only when the caller wants one. An empty path is the top folder, shown as
// ".".
Status fileError(std::string* detail, const std::string& what, const std::string& path,
                 std::error_code error) {
  if (detail != nullptr)
    *detail = "cannot " + what + " " + (path.empty() ? "." : path) + ": " + error.message();
  return kFileError;
}

Status fileError(std::string* detail, const std::string& what, const std::string& path) {
  // Reads the error of the call that just failed, so no other system call may come between that
  // call and this one.
  return fileError(detail, what, path, files::lastError());
}

// SHA-256 of the regular file `name` in `folder`, not following a link.
Status hashFile(int folder, const char* name, const std::string& path, std::string& hex,
                std::string* detail) {
  // A pipe swapped in after the listing neither hangs us nor is read.
  std::error_code error;
  Fd fd = files::openForReading(folder, name, files::Links::DontFollow, error);
  if (!fd) return fileError(detail, "read", path, error);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return fileError(detail, "read", path);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  hex = hexEncode(digest);
  return kSuccess;
}

Status readLink(int folder, const char* name, const std::string& path, std::string& target,
                std::string* detail) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name, buffer.data(), buffer.size());
    if (n < 0) return fileError(detail, "read link", path);
    // readlinkat cuts a long target short without an error, so a full buffer may hold only part of
    // it. A 256-byte result in a 256-byte buffer is read again with 512, and only a result shorter
    // than the buffer is taken as whole.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      target = std::move(buffer);
      return kSuccess;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Appends everything below `folder` in the order the system lists it. `prefix` is the path from
// the top, empty at the top itself. The first failure stops the whole walk.
Status walk(int folder, const std::string& prefix, std::vector<Entry>& entries, std::string* detail) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and the caller's
  // `folder` stays open for the calls below.
  int listing = ::dup(folder);
  if (listing < 0) return fileError(detail, "list", prefix);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return fileError(detail, "list", prefix);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  bool listFailed = errno != 0;
  ::closedir(dir);
  if (listFailed) return fileError(detail, "list", prefix);

  // Names were gathered before this loop so that the listing is closed before the walk goes
  // deeper.
  for (const std::string& name : names) {
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fileError(detail, "read", path);
    if (S_ISDIR(st.st_mode)) {
      // If a link has replaced the folder since fstatat, this open fails instead of leading out of
      // the tree.
      Fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return fileError(detail, "list", path);
      if (Status s = walk(sub.get(), path, entries, detail); s != kSuccess) return s;
    } else if (S_ISLNK(st.st_mode)) {
      Entry entry{path, Entry::Kind::Link, {}};
      if (Status s = readLink(folder, name.c_str(), path, entry.value, detail); s != kSuccess) return s;
      entries.push_back(std::move(entry));
    } else if (S_ISREG(st.st_mode)) {
      // The signature file is left out, or writing it would itself change the list. Only this
      // exact path is skipped; other files in that folder are listed.
      if (path == std::string(kSignatureFolder) + "/" + kSignatureFile) continue;
      Entry entry{path, Entry::Kind::File, {}};
      if (Status s = hashFile(folder, name.c_str(), path, entry.value, detail); s != kSuccess) return s;
      entries.push_back(std::move(entry));
    } else {
      // Pipes, sockets and devices are recorded but never opened.
      entries.push_back(Entry{path, Entry::Kind::Other, {}});
    }
  }
  return kSuccess;
}

// Printable ASCII except space and "%". Space separates fields, newline ends a line and "%" starts
// an escape, so none of them may appear raw.
bool isPlain(unsigned char c) { return c > ' ' && c <= '~' && c != '%'; }

std::string escape(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isPlain(c)) {
      out += static_cast<char>(c);
    } else {
      // High four bits first: a space is 0x20, so "a b" becomes "a%20b".
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Lowercase digits are refused because escape writes uppercase ones.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict inverse of escape: only the escapes escape writes are accepted, so one list of
// entries has exactly one text.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!isPlain(c)) return std::nullopt;
      out += static_cast<char>(c);
      continue;
    }
    // Two digits must follow: "%2" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char decoded = static_cast<unsigned char>(hi << 4 | lo);
    // "%41" is refused, since escape would have written a plain "A".
    if (isPlain(decoded)) return std::nullopt;
    out += static_cast<char>(decoded);
    i += 2;
  }
  return out;
}

bool isHashHex(std::string_view s) {
  // 64 lowercase digits for the 32-byte digest; uppercase would give the same hash a second
  // spelling.
  return s.size() == 2 * crypto_hash_sha256_BYTES && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A relative path as walk makes it: non-empty components, none "." or "..".
bool isRelativePath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part catches "/a", "a//b" and "a/". The NUL test is needed because unescape accepts
    // "%00", which no file name can contain.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// Replaces what `entries` held. After a failure it may hold an unsorted part of the tree.
Status collect(int folder, std::vector<Entry>& entries, std::string* detail) {
  entries.clear();
  Status s = walk(folder, "", entries, detail);
  if (s != kSuccess) return s;
  // Sorts by the whole path, not folder by folder: "a-c" comes before "a/b" because "-" is less
  // than "/".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return kSuccess;
}

std::string encode(const std::vector<Entry>& entries) {
  std::string out(kHeader);
  out += '\n';
  for (const Entry& e : entries) {
    switch (e.kind) {
      case Entry::Kind::File: out += "file " + e.value + " " + escape(e.path) + "\n"; break;
      case Entry::Kind::Link: out += "link " + escape(e.value) + " " + escape(e.path) + "\n"; break;
      // The "-" keeps three fields on the line. decode refuses this kind, so a list with such an
      // entry has a text that cannot be read back.
      case Entry::Kind::Other: out += "other - " + escape(e.path) + "\n"; break;
    }
  }
  return out;
}

std::optional<std::vector<Entry>> decode(std::string_view text) {
  std::vector<Entry> entries;
  size_t lineStart = 0;
  bool header = true;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a newline
    std::string_view line = text.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    if (header) {
      if (line != kHeader) return std::nullopt;
      header = false;
      continue;
    }
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    // Exactly two spaces are allowed. In "link b%20c a" they are at 4 and 10, giving the value
    // "b%20c" and the path "a".
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return std::nullopt;
    std::string_view kind = line.substr(0, a), value = line.substr(a + 1, b - a - 1),
                     path = line.substr(b + 1);
    std::optional<std::string> p = unescape(path);
    if (!p || !isRelativePath(*p)) return std::nullopt;
    Entry entry{*p, Entry::Kind::File, {}};
    if (kind == "file") {
      if (!isHashHex(value)) return std::nullopt;
      entry.value = std::string(value);
    } else if (kind == "link") {
      std::optional<std::string> target = unescape(value);
      if (!target || target->empty()) return std::nullopt;
      entry.kind = Entry::Kind::Link;
      entry.value = *target;
    } else {
      return std::nullopt;
    }
    // Paths must strictly increase, which rules out duplicates as well as disorder.
    if (!entries.empty() && !(entries.back().path < entry.path)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  // Empty text has no header and is refused, while a header alone is a valid empty list.
  if (header) return std::nullopt;
  return entries;
}

// Reports the first difference in path order. With "a", "c" signed and "a", "b" on disk, the equal
// "a" entries are passed, then "b" < "c" gives "added b".
std::optional<std::string> firstDifference(const std::vector<Entry>& signedEntries,
                                           const std::vector<Entry>& onDisk) {
  size_t i = 0, j = 0;
  while (i < signedEntries.size() || j < onDisk.size()) {
    if (j == onDisk.size() || (i < signedEntries.size() && signedEntries[i].path < onDisk[j].path))
      return "removed " + signedEntries[i].path;
    if (i == signedEntries.size() || onDisk[j].path < signedEntries[i].path) return "added " + onDisk[j].path;
    if (!(signedEntries[i] == onDisk[j])) return "modified " + onDisk[j].path;
    ++i;
    ++j;
  }
  return std::nullopt;
}

}  // namespace platform::codesign::internal
