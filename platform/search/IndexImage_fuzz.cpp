// Index images are files beside the database that any process of the user may have
// written, or a disk damaged: whatever the bytes, opening takes them or refuses them,
// and an image that is taken reads only inside its bytes.
//
// The input is rows and then changes: lines of "identifier<TAB>title<TAB>keywords"
// before the first NUL byte are built into an image, which must open and read back;
// after it, every five bytes are a position (four bytes, taken modulo the image's size)
// and a mask to flip there. The changed image is sealed (its hashes written for the
// changed bytes), so that its layout is what opening has to judge, and then opened and
// read like a query reads it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/search/IndexImage.h"
#include "platform/search/ItemCodec.h"
#include "platform/search/MemoryIndex.h"

namespace {

namespace internal = platform::search::internal;
namespace search = platform::search;

class Block final : public internal::ImageBytes {
 public:
  explicit Block(const internal::ImageBytes& from) : words_((from.size() + 7) / 8), size_(from.size()) {
    std::memcpy(words_.data(), from.data(), size_);
  }
  const uint8_t* data() const override { return reinterpret_cast<const uint8_t*>(words_.data()); }
  size_t size() const override { return size_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }

 private:
  std::vector<uint64_t> words_;  // aligned as a mapped file is
  size_t size_;
};

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(by, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Every byte of a string a view shows.
size_t touch(std::optional<std::string_view> s) {
  size_t sum = 0;
  if (s)
    for (char c : *s) sum += static_cast<unsigned char>(c);
  return sum;
}

// A few lookups and every hit they find, as a query makes them: as records, and as the
// views a query hands out in their place.
void readAll(internal::MemoryIndex& index) {
  const internal::MemoryIndex::Hits& hits = index.hits({.title = true, .displayName = true});
  static const std::vector<std::string> languages = {"fr", "en"};
  internal::MemoryIndex::ViewMaker views(index, {.title = true, .displayName = true, .languages = &languages});
  std::vector<size_t> ordinals;
  std::vector<search::QxHitView> shown;
  volatile size_t sum = 0;
  for (const char* value : {"", "a", "se", "wi-f", "ecran"}) {
    for (const char* attribute : {"title", "keywords", "displayName"}) {
      search::QueryTerm term;
      term.attribute = attribute;
      term.value = value;
      term.prefix = term.caseInsensitive = term.diacriticInsensitive = term.wordBased = term.tokenized = true;
      bool decided = false;
      ordinals.clear();
      index.candidates(term, decided).forEach([&](size_t ordinal) {
        (void)hits.at(ordinal)->uniqueIdentifier.size();
        (void)index.expired(ordinal, 1000.0);
        ordinals.push_back(ordinal);
        return true;
      });
      shown.resize(ordinals.size());
      views.fill(ordinals.data(), ordinals.size(), shown.data());
      for (const search::QxHitView& v : shown)
        sum = sum + touch(v.uniqueIdentifier) + touch(v.domainIdentifier) + touch(v.contentType) + touch(v.title) +
              touch(v.displayName) + touch(v.URL) + touch(v.thumbnailBundleID);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view rows = input.substr(0, nul);
  std::string_view changes = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  static const auto keywords =
      search::QxCustomAttributeKey::make("keywords", {.searchable = true, .multiValued = true});
  internal::IndexImage::Builder builder;
  int64_t id = 0;
  for (std::string_view line : split(rows, '\n')) {
    if (++id > 256) break;
    std::vector<std::string_view> fields = split(line, '\t');
    search::QxSearchableItemAttributeSet attributes("public.item");
    if (fields.size() > 1) attributes.title = search::QxLocalizedString({{"en", std::string(fields[1])}});
    if (fields.size() > 2) attributes.setValue(*keywords, std::vector<std::string>{std::string(fields[2])});
    std::string record = internal::encodeAttributes(attributes);
    internal::ItemRow row;
    row.id = id;
    row.uniqueIdentifier = fields[0];
    row.contentType = "public.item";
    if (fields.size() > 3) row.expiration = double(fields[3].size());
    row.record = record;
    builder.add(row);
  }
  std::shared_ptr<const internal::IndexImage> built = builder.finish(7, id);

  auto block = std::make_shared<Block>(built->bytes());
  auto same = internal::IndexImage::open(block);
  if (!same) std::abort();  // an image as written must open
  internal::MemoryIndex index(same);
  readAll(index);

  if (changes.size() < 5) return 0;
  auto changed = std::make_shared<Block>(built->bytes());
  for (size_t i = 0; i + 5 <= changes.size(); i += 5) {
    uint32_t at = 0;
    std::memcpy(&at, changes.data() + i, 4);
    changed->bytes()[at % changed->size()] ^= static_cast<uint8_t>(changes[i + 4]);
  }
  internal::IndexImage::seal(changed->bytes(), changed->size());
  if (auto opened = internal::IndexImage::open(changed)) {
    internal::MemoryIndex damaged(opened);
    readAll(damaged);
  }
  // Unsealed, a changed block is never taken.
  auto unsealed = std::make_shared<Block>(*changed);
  unsealed->bytes()[unsealed->size() - 1] ^= 1;
  if (internal::IndexImage::open(unsealed)) std::abort();
  return 0;
}
