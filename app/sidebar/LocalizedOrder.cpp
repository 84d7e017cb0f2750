/*
 * Compares two UTF-8 strings with an ICU collator for the user's locale, and by plain byte order
 * when no collator can be made or the comparison fails. The collator is kept per thread and
 * replaced once the locale identifier differs from the one it was made for.
 */
#include "app/sidebar/LocalizedOrder.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <memory>
#include <string>

#include "platform/system/Locale.h"

namespace mendrel {

namespace {

struct KeptCollator {
  std::string locale;
  std::unique_ptr<icu::Collator> collator;
};

// The collator of the user's current locale; remade when the locale changes. None when
// ICU cannot make one.
icu::Collator* collatorForCurrentLocale() {
  thread_local KeptCollator kept;
  std::string locale = platform::system::currentLocaleIdentifier();
  if (kept.collator && kept.locale == locale) return kept.collator.get();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(locale.c_str()), status));
  if (U_FAILURE(status) || !collator) return nullptr;
  // Secondary strength ignores letter case but keeps accents apart.
  collator->setStrength(icu::Collator::SECONDARY);
  // With this on, "Item 9" sorts before "Item 10"; compared digit by digit, "Item 10" would come
  // first.
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  if (U_FAILURE(status)) return nullptr;
  // Stored only after each step has succeeded. A failure leaves the old pair in place, whose
  // locale does not match, so the next call tries again.
  kept = KeptCollator{std::move(locale), std::move(collator)};
  return kept.collator.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  if (auto* collator = collatorForCurrentLocale()) {
    UErrorCode status = U_ZERO_ERROR;
    auto result = collator->compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                        icu::StringPiece(b.data(), int32_t(b.size())), status);
    if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
  }
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace mendrel
