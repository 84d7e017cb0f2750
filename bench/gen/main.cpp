// gen ROOT EXTENSIONS ENTRIES LOCALIZATIONS
//
// Adds a synthetic system to the platform root ROOT: EXTENSIONS settings-extension
// bundles under System/Library/Addonry/Extensions, each with ENTRIES search entries in
// LOCALIZATIONS localizations (see SyntheticSystem.h). Exit status 0, or 1 with a
// message on stderr; wrong usage exits with 2.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "bench/gen/SyntheticSystem.h"

namespace {

bool count(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  int extensions = 0, entries = 0, localizations = 0;
  if (argc != 5 || !count(argv[2], extensions) || !count(argv[3], entries) ||
      !count(argv[4], localizations) || localizations < 1) {
    std::fprintf(stderr, "usage: gen ROOT EXTENSIONS ENTRIES LOCALIZATIONS\n");
    return 2;
  }
  if (static_cast<size_t>(localizations) > gen::maxLocalizations()) {
    std::fprintf(stderr, "gen: at most %zu localizations\n", gen::maxLocalizations());
    return 2;
  }
  gen::System system = gen::make(extensions, entries, localizations);
  if (auto error = gen::write(system, argv[1])) {
    std::fprintf(stderr, "gen: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
