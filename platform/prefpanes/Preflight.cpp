/*
 * Walks the library needs of an ELF object breadth first, to tell whether the dynamic loader could
 * bring it into this process. preflight() first compares the object with the running process, then
 * takes objects from a queue, resolves each needed name against a list of candidate folders and
 * queues what it finds, until the queue is empty or a name has no match. The system folders come
 * from systemLibraryDirectories(), which joins the configured folders with the standard ones and
 * is worked out once per walk. No state is kept between calls.
 */
#include "platform/prefpanes/Preflight.h"

#include <fnmatch.h>

#include <algorithm>
#include <deque>
#include <set>
#include <sstream>
#include <string>

#include "platform/core/Limits.h"
#include "platform/files/ReadFile.h"
#include "platform/files/Text.h"
#include "platform/prefpanes/Errors.h"

namespace platform::prefpanes {
namespace fs = std::filesystem;
namespace {

// An object and everything it needs may not pull in more than this many files.
constexpr size_t kMaxObjects = 512;
// ld.so.conf includes nest at most this deep.
constexpr int kMaxIncludeDepth = 8;

// Gives the folder name used for an architecture's libraries: machine 62 with class 2 yields
// x86_64-linux-gnu, with class 1 x86_64-linux-gnux32. An unknown machine yields an empty string,
// and the caller then adds no such folder.
std::string multiarchTriplet(const ElfIdentity& id) {
  const bool is64 = id.elfClass == 2;
  switch (id.machine) {
    case 62: return is64 ? "x86_64-linux-gnu" : "x86_64-linux-gnux32";
    case 3: return "i386-linux-gnu";
    case 183: return "aarch64-linux-gnu";
    case 40: return "arm-linux-gnueabihf";
    case 243: return "riscv64-linux-gnu";
    case 21: return id.byteOrder == 1 ? "powerpc64le-linux-gnu" : "powerpc64-linux-gnu";
    case 22: return "s390x-linux-gnu";
    case 258: return "loongarch64-linux-gnu";
    default: return {};
  }
}

std::string trim(std::string_view s) { return std::string(files::trim(s, " \t\r")); }

// Files matching `pattern`, where only the last component may hold wildcards; sorted.
std::vector<fs::path> expandPattern(const std::string& pattern) {
  fs::path p(pattern);
  std::vector<fs::path> out;
  std::error_code ec;
  std::string leaf = p.filename().string();
  if (leaf.find_first_of("*?[") == std::string::npos) {
    if (fs::is_regular_file(p, ec)) out.push_back(p);
    return out;
  }
  fs::path dir = p.parent_path();
  // The iterator shares ec with is_regular_file, but increment() sets it afresh before the loop
  // condition reads it, so one unreadable entry does not end the walk.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fnmatch(leaf.c_str(), it->path().filename().c_str(), 0) == 0 && fs::is_regular_file(it->path(), ec)) {
      out.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting makes the order of included files, and so the search
  // order, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Appends folders to dirs in the order of the lines, with an included file's folders at the place
// of its include line. An unreadable file adds nothing, and the depth limit ends a file that
// includes itself.
void readLdSoConf(const fs::path& file, int depth, std::vector<fs::path>& dirs) {
  if (depth > kMaxIncludeDepth) return;
  std::string text;
  if (files::readFile(file, limits().configurationBytes, text)) return;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string pattern = trim(line.substr(8));
      if (!pattern.empty() && pattern[0] != '/') pattern = (file.parent_path() / pattern).string();
      for (const fs::path& included : expandPattern(pattern)) readLdSoConf(included, depth + 1, dirs);
      continue;
    }
    if (line[0] == '/') dirs.emplace_back(line);
  }
}

// The search list of DT_RPATH / DT_RUNPATH, with $ORIGIN standing for `origin`.
std::vector<fs::path> searchList(const std::string& list, const fs::path& origin) {
  std::vector<fs::path> out;
  std::stringstream ss(list);
  std::string entry;
  while (std::getline(ss, entry, ':')) {
    if (entry.empty()) continue;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
      std::string t(token);
      for (size_t at = entry.find(t); at != std::string::npos; at = entry.find(t, at)) {
        entry.replace(at, t.size(), origin.string());
        // Goes on after the inserted text, so an origin that itself contains the token is not
        // expanded forever. "$ORIGIN/../lib" with origin /x/Code gives /x/Code/../lib.
        at += origin.string().size();
      }
    }
    out.emplace_back(entry);
  }
  return out;
}

struct Loaded {
  fs::path path;
  ElfInfo info;
};

}  // namespace

std::vector<fs::path> systemLibraryDirectories(const ElfIdentity& identity) {
  std::vector<fs::path> dirs;
  readLdSoConf("/etc/ld.so.conf", 0, dirs);
  std::string triplet = multiarchTriplet(identity);
  // For a 64-bit x86 identity this adds /lib/x86_64-linux-gnu, /lib64 and /lib, then the same
  // three under /usr.
  for (const char* base : {"/lib", "/usr/lib"}) {
    if (!triplet.empty()) dirs.push_back(fs::path(base) / triplet);
    if (identity.elfClass == 2) dirs.push_back(std::string(base) + "64");
    dirs.emplace_back(base);
  }
  // Drop repeats, keeping the first place of each folder.
  std::vector<fs::path> unique;
  std::set<std::string> seen;
  for (auto& d : dirs) {
    if (seen.insert(d.lexically_normal().string()).second) unique.push_back(d);
  }
  return unique;
}

OptionalError preflight(const fs::path& executable, const PreflightOptions& options) {
  auto process = processIdentity();
  if (!process) {
    return Error(kErrorDomain, kNotLoadable,
                 "cannot tell the architecture of this process to check " + executable.string());
  }
  auto top = readElfFile(executable);
  if (!top) return top.error();
  if (!(top->identity == *process)) {
    return Error(kErrorDomain, kWrongArchitecture,
                 "wrong architecture: " + executable.string() + " is built for " +
                     architectureName(top->identity) + ", this process runs " + architectureName(*process));
  }
  if (top->type != kElfTypeShared) {
    return Error(kErrorDomain, kNotLoadable, "not a shared object: " + executable.string());
  }

  const std::vector<fs::path> systemDirs = systemLibraryDirectories(*process);
  std::deque<Loaded> queue;
  queue.push_back({executable, std::move(*top)});
  std::set<std::string> found;  // library names and paths already resolved
  size_t objects = 1;
  while (!queue.empty()) {
    Loaded object = std::move(queue.front());
    queue.pop_front();
    fs::path origin = object.path.parent_path();
    std::vector<fs::path> ownDirs;
    if (object.info.runpath) {
      ownDirs = searchList(*object.info.runpath, origin);
    } else if (object.info.rpath) {
      ownDirs = searchList(*object.info.rpath, origin);
    }
    for (const std::string& name : object.info.needed) {
      // A name resolved once is not looked up again for another object. This also ends cycles of
      // libraries that need each other.
      if (found.count(name)) continue;
      std::vector<fs::path> candidates;
      // A name with a slash is a path, used as given without searching any folder.
      if (name.find('/') != std::string::npos) {
        candidates.emplace_back(name);
      } else {
        const std::vector<fs::path>* lists[] = {&ownDirs, &options.extraDirectories, &systemDirs};
        for (const std::vector<fs::path>* dirs : lists)
          for (const fs::path& dir : *dirs) candidates.push_back(dir / name);
      }
      std::optional<Loaded> hit;
      for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        auto info = readElfFile(candidate);
        // The loader passes over libraries built for another machine.
        if (!info || !(info->identity == *process)) continue;
        hit = Loaded{candidate, std::move(*info)};
        break;
      }
      if (!hit) {
        return Error(kErrorDomain, kLibraryNotLoaded,
                     "Library not loaded: " + name + " (needed by " + object.path.string() + ")");
      }
      found.insert(name);
      // The count starts at 1 for the executable itself, so 511 libraries pass and the 512th is
      // refused.
      if (++objects > kMaxObjects) {
        return Error(kErrorDomain, kNotLoadable, "too many libraries needed by " + executable.string());
      }
      queue.push_back(std::move(*hit));
    }
  }
  return std::nullopt;
}

}  // namespace platform::prefpanes
