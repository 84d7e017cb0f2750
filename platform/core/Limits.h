#pragma once
// Upper bounds on what the system takes in from files it does not own: bundles,
// preference files, images. Each is the platform setting "limits.<name>" when that is a
// positive whole number, else its default. The defaults leave real files far below
// them; they only keep a hostile or damaged file from costing much time or memory.
//
//   limits.propertyListBytes        16 MiB   one property list: an Info.plist, a strings
//                                            table, a preference or feature-flags file
//                                            (real ones: a few KB, large preference
//                                            files a few hundred KB)
//   limits.propertyListExpandedBytes 32 MiB  what one binary property list may take once
//                                            read: each value counts 128 bytes and its
//                                            text or data, and a shared object counts
//                                            again at every reference to it (real ones:
//                                            under 1 MiB); checked before anything is
//                                            built, for every reader of property lists
//   limits.searchTermsBytes         4 MiB    one search-terms file (real ones: tens of KB)
//   limits.searchItemsPerExtension  10000    the search items of one extension (real
//                                            ones: a few hundred at most)
//   limits.imageBytes               16 MiB   one image file, an icon (real ones: under
//                                            2 MB)
//   limits.configurationBytes       1 MiB    one small configuration text file
//
// Read from the installed Platform at each call (the defaults when none is installed);
// thread-safe.

#include <cstdint>

namespace platform {

struct Limits {
  uint64_t propertyListBytes = uint64_t(16) << 20;
  uint64_t propertyListExpandedBytes = uint64_t(32) << 20;
  uint64_t searchTermsBytes = uint64_t(4) << 20;
  uint64_t searchItemsPerExtension = 10000;
  uint64_t imageBytes = uint64_t(16) << 20;
  uint64_t configurationBytes = uint64_t(1) << 20;
};

// The installed platform's limits.
Limits limits();

}  // namespace platform
