#pragma once
// A synthetic system of settings extensions for benchmarks: N extension bundles, each
// with M search entries in L localizations, in the layout the extension registry reads
// (see platform/bundle/README.md and platform/extensions/ExtensionRegistry.h).
//
// Everything is made from fixed seeds, so the same sizes always give the same system.
// `make` builds the model in memory; `write` adds it to a platform root, under
// "/System/Library/Addonry/Extensions".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gen {

struct Entry {
  std::string anchor;
  std::vector<std::string> titles;    // one per localization
  std::vector<std::string> keywords;  // one per localization (the entry's "index")
};

struct Extension {
  std::string identifier;          // "com.example.synthetic.Ext0001-Settings.extension"
  std::string folder;              // "Ext0001.appex"
  std::string termsName;           // the search-terms resource, "Ext0001"
  std::vector<std::string> names;  // the display name, one per localization
  std::vector<Entry> entries;
};

struct System {
  std::vector<std::string> localizations;
  std::vector<Extension> extensions;
};

// The most localizations `make` can give.
size_t maxLocalizations();

System make(int extensions, int entries, int localizations);

// Writes the bundles under <root>/System/Library/Addonry/Extensions. Returns the error
// text, or none.
std::optional<std::string> write(const System& system, const std::filesystem::path& root);

}  // namespace gen
