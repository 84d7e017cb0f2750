#pragma once
// The manifest of a bundle's files, as signed. Callers outside platform/codesign use
// CodeSign.h instead.
//
// Text form (ASCII, one entry per line, sorted by path bytes, no duplicates):
//   codesign-manifest 1 sha256
//   file <sha-256 in lower-case hex> <path>
//   link <target> <path>
// Paths are relative to the bundle folder with "/" between components. In paths and
// targets every byte outside "!".."~", and "%" itself, is written as %XX (upper-case hex),
// so a field never holds a blank.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/CodeSign.h"

namespace platform::codesign::internal {

// The signature file, relative to the bundle folder; the one file the manifest leaves out.
inline constexpr const char* kSignatureFolder = "_Signature";
inline constexpr const char* kSignatureFile = "Manifest.plist";

struct Entry {
  enum class Kind { File, Link, Other };
  std::string path;  // relative, unescaped
  Kind kind = Kind::File;
  std::string value;  // File: hash hex; Link: target text; Other: empty

  bool operator==(const Entry&) const = default;
};

// Reads the bundle folder opened as `folder` (a directory descriptor) into entries sorted
// by path. Folders are descended (never through a link); links are read, not followed;
// devices, sockets and pipes become Kind::Other. kSuccess or kFileError (detail set).
Status collect(int folder, std::vector<Entry>& entries, std::string* detail);

std::string encode(const std::vector<Entry>& entries);
// None when the text is not a well-formed manifest (Other entries never are).
std::optional<std::vector<Entry>> decode(std::string_view text);

// The first difference between what was signed and what is on disk, as a short phrase
// ("added x", "removed x", "modified x"); none when they are equal. Both sorted by path.
std::optional<std::string> firstDifference(const std::vector<Entry>& signedEntries,
                                           const std::vector<Entry>& onDisk);

}  // namespace platform::codesign::internal
