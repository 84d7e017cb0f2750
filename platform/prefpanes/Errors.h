#pragma once
// The errors of the legacy preference-pane loader: domain "platform.prefpanes" with the
// codes below. Their descriptions are sentences for people and name the file involved.

#include <cstdint>

namespace platform::prefpanes {

inline constexpr const char* kErrorDomain = "platform.prefpanes";

enum ErrorCode : int64_t {
  kFileNotFound = 1,       // the executable (or the bundle) is not there
  kNotELF = 2,             // the file is no ELF object
  kMalformed = 3,          // an ELF object that is truncated or inconsistent
  kWrongArchitecture = 4,  // class, byte order or machine differ from this process
  kLibraryNotLoaded = 5,   // a needed library cannot be found
  kNotLoadable = 6,        // the dynamic loader refused the object
  kNoInterface = 7,        // no usable qx_pane_interface in the object
  kCreateFailed = 8,       // the pane's create gave no pane object
  kPaneError = 9,          // the pane reported an error
  kNoExecutable = 10,      // the pane bundle names no executable
};

}  // namespace platform::prefpanes
