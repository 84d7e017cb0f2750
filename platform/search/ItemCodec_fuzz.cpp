// Item records are rows that other processes wrote: any bytes must decode or be refused,
// never crash or hang, and what decodes must come back the same once written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/search/ItemCodec.h"

namespace {

namespace internal = platform::search::internal;

// Counts texts and leaves localized at its empty default.
struct Visitor final : internal::RecordVisitor {
  size_t texts = 0;
  void localization(Field, std::string_view, std::string_view) override { ++texts; }
  void text(Field, std::string_view) override { ++texts; }
  void customText(std::string_view, std::string_view) override { ++texts; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view record(reinterpret_cast<const char*>(data), size);

  Visitor visitor;
  (void)internal::visitRecord(record, visitor);
  for (const char* attribute : {"title", "contentDescription", "displayName", "keywords"})
    (void)internal::forEachStoredText(record, attribute, [](const std::string&) {});

  const std::vector<std::string> languages{"de-CH", "en"};
  internal::DecodeOptions reader;
  reader.fetch = {"title", "contentDescription"};
  // With languages set, localizedValue takes its narrowing path, which the round trip below leaves
  // out.
  reader.languages = &languages;
  platform::search::QxSearchableItemAttributeSet inReadersLanguage("public.item");
  (void)internal::decodeAttributes(record, reader, inReadersLanguage);

  internal::DecodeOptions whole;
  // Custom attributes are not named, so they are parsed but dropped, and the round trip covers the
  // built-in fields.
  whole.fetch = {"title", "contentDescription", "displayName", "contentTypeTree"};
  platform::search::QxSearchableItemAttributeSet first("public.item");
  // A refused record ends the run: refusal is a good outcome for arbitrary bytes.
  if (!internal::decodeAttributes(record, whole, first)) return 0;
  // The comparison starts from this first encoding, not from the input, which may decode well yet
  // differ in bytes: fields in another order, repeated fields, or a length written as 0x80 0x00
  // for zero.
  std::string written = internal::encodeAttributes(first);
  platform::search::QxSearchableItemAttributeSet second("public.item");
  if (!internal::decodeAttributes(written, whole, second)) __builtin_trap();
  if (internal::encodeAttributes(second) != written) __builtin_trap();
  return 0;
}
