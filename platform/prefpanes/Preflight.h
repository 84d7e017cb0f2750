#pragma once
// The dynamic loader's preflight of a pane executable: could it be loaded into this
// process? It answers without running any of the object's code (no dlopen): it reads the
// ELF headers (platform/prefpanes/Elf.h) and checks
//  - that the file is an ELF shared object of this process's class, byte order and
//    machine;
//  - that every library it needs, and every library those need, can be found where the
//    dynamic loader would look: the object's DT_RPATH (when it has no DT_RUNPATH) or
//    DT_RUNPATH with $ORIGIN expanded, the extra folders given (the pane bundle's own
//    code folder), the folders listed in /etc/ld.so.conf and the files it includes, and
//    the standard folders (/lib, /usr/lib, their multiarch and lib64 folders). A library
//    of another architecture does not count. LD_LIBRARY_PATH is not consulted: the
//    platform reads no environment but its root.
// These are the machine's real library folders, not paths under the platform root.
//
// Failures are Errors of domain "platform.prefpanes" whose description is the text that
// logs carry, e.g. "Library not loaded: libqxmissing.so.1 (needed by /x/libpane.so)".
// Thread-safe.

#include <filesystem>
#include <vector>

#include "platform/core/Error.h"
#include "platform/prefpanes/Elf.h"

namespace platform::prefpanes {

struct PreflightOptions {
  std::vector<std::filesystem::path> extraDirectories;
};

OptionalError preflight(const std::filesystem::path& executable, const PreflightOptions& options = {});

// The folders searched after an object's own paths, in order, for code of `identity`.
std::vector<std::filesystem::path> systemLibraryDirectories(const ElfIdentity& identity);

}  // namespace platform::prefpanes
