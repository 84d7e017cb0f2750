// qxuserrights: the user-rights child alone, for the tests of platform/privileged (a
// program that uses UserRights.h starts itself in that mode instead).

#include <cstring>

#include "platform/privileged/UserRights.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], platform::privileged::kUserRightsMode) == 0)
    return platform::privileged::runUserRightsChild(argc, argv);
  return 64;
}
