/*
 * Holds the General-pane membership checks and the text helpers for identifiers and search. The
 * list is obtained through the current Platform and reads the feature gates when built, while
 * mayBeGeneralPaneExtension compares against the constants alone. The identifier helpers delegate
 * to PaneIdentifier, and normalizedSearchKey folds a text in steps with ICU.
 */
#include "app/Shared/PaneIdentifiers.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "app/Shared/FeatureFlags.h"
#include "app/Shared/KnownPanes.h"
#include "app/Shared/PaneIdentifier.h"
#include "platform/core/Platform.h"
#include "platform/system/Locale.h"

namespace mendrel {

namespace {

// Wraps the vector in a type of its own, the type by which the list is requested from the
// Platform.
struct GeneralPaneList {
  std::vector<std::string> ids;
};

// The twelve, then Passwords by its gate, then Profiles by its flag.
std::shared_ptr<GeneralPaneList> buildGeneralPaneList() {
  auto list = std::make_shared<GeneralPaneList>();
  list->ids.assign(kGeneralPaneMembers.begin(), kGeneralPaneMembers.end());
  // Passwords joins the list just when the flag manager reports it hidden in the sidebar.
  if (FFManager::shared().isHiddenInSidebar(kPasswordsExtensionID)) list->ids.emplace_back(kPasswordsExtensionID);
  if (FeatureFlags(FeatureFlags::extensible_enablement).isEnabled()) list->ids.emplace_back(kProfilesExtensionID);
  return list;
}

void removeAll(icu::UnicodeString& s, UChar32 c) {
  icu::UnicodeString one(c);
  s.findAndReplace(one, icu::UnicodeString());
}

}  // namespace

const std::vector<std::string>& generalPaneExtensionIDs() {
  return platform::Platform::current().shared<GeneralPaneList>(buildGeneralPaneList)->ids;
}

bool isGeneralPaneExtension(std::string_view extensionIdentifier) {
  const auto& ids = generalPaneExtensionIDs();
  return std::find(ids.begin(), ids.end(), extensionIdentifier) != ids.end();
}

bool mayBeGeneralPaneExtension(std::string_view extensionIdentifier) {
  for (std::string_view id : kGeneralPaneMembers)
    if (extensionIdentifier == id) return true;
  return extensionIdentifier == kPasswordsExtensionID || extensionIdentifier == kProfilesExtensionID;
}

std::optional<std::string> bundlePart(std::string_view paneIdentifier) {
  // PaneIdentifier::host yields a text for any input, so this optional always holds a value;
  // without "*" it is the whole input.
  return PaneIdentifier(paneIdentifier).host();
}

std::optional<std::string> bundlePartIfPersonality(std::string_view paneIdentifier) {
  PaneIdentifier id(paneIdentifier);
  if (!id.isPersonality()) return std::nullopt;
  return id.host();
}

std::string prefixBeforeAmpersand(std::string_view selection) {
  return PaneIdentifier(selection).pane().text();
}

std::string normalizedSearchKey(std::string_view text) {
  icu::Locale locale(platform::system::currentLocaleIdentifier().c_str());
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));

  // Case: the locale's lower case, then full case folding (with the Turkic dotless i
  // where the locale has it).
  s.toLower(locale);
  std::string language = locale.getLanguage();
  s.foldCase(language == "tr" || language == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);

  // Diacritics: decompose, drop the non-spacing marks, compose again.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    // Decomposition turns "é" into "e" and U+0301, so dropping the mark leaves "e".
    icu::UnicodeString decomposed = nfd->normalize(s, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
      // A code point outside the BMP takes two UTF-16 units, so the step follows its length.
      i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    // If ICU reports a failure, s keeps its case-folded text with the diacritics.
    if (U_SUCCESS(status)) s = composed;
  }

  // This runs after the diacritics step, whether or not that succeeded: "Wi-Fi" and "wi fi" both
  // end as "wifi".
  for (UChar32 c : {0x0020, 0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x002D, 0x005F}) removeAll(s, c);

  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace mendrel
