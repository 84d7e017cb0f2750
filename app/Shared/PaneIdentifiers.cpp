#include "app/Shared/PaneIdentifiers.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "app/Shared/FeatureFlags.h"
#include "platform/core/Platform.h"
#include "platform/system/Locale.h"

namespace mendrel {

namespace {

struct GeneralPaneList {
  std::vector<std::string> ids;
};

// Always on the General-pane list.
constexpr const char* kGeneralPaneMembers[] = {
    "com.velmora.Transfer-Reset-Settings.extension",
    "com.velmora.Date-Time-Settings.extension",
    "com.velmora.Specora.AboutExtension",
    "com.velmora.Startup-Disk-Settings.extension",
    "com.velmora.Software-Update-Settings.extension",
    "com.velmora.Localization-Settings.extension",
    "com.velmora.LoginItems-Settings.extension",
    "com.velmora.Coverage-Settings.extension",
    "com.velmora.Sharing-Settings.extension",
    "com.velmora.Flinga-Relaya-Settings.extension",
    "com.velmora.settings.Storage",
    "com.velmora.Chronvault-Settings.extension",
};
// On it when their feature gates say so.
constexpr const char* kPasswordsExtension = "com.velmora.Passwords-Settings.extension";
constexpr const char* kProfilesExtension = "com.velmora.Profiles-Settings.extension";

std::shared_ptr<GeneralPaneList> buildGeneralPaneList() {
  auto list = std::make_shared<GeneralPaneList>();
  list->ids.assign(std::begin(kGeneralPaneMembers), std::end(kGeneralPaneMembers));
  if (FFManager::shared().isHiddenInSidebar(kPasswordsExtension)) list->ids.emplace_back(kPasswordsExtension);
  if (FeatureFlags(FeatureFlags::extensible_enablement).isEnabled())
    list->ids.emplace_back(kProfilesExtension);
  return list;
}

// The first component of a split at "*", and whether there was more than one.
std::pair<std::string, bool> firstStarComponent(std::string_view text) {
  size_t star = text.find('*');
  if (star == std::string_view::npos) return {std::string(text), false};
  return {std::string(text.substr(0, star)), true};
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
  for (const char* id : kGeneralPaneMembers)
    if (extensionIdentifier == id) return true;
  return extensionIdentifier == kPasswordsExtension || extensionIdentifier == kProfilesExtension;
}

std::optional<std::string> bundlePart(std::string_view paneIdentifier) {
  return firstStarComponent(paneIdentifier).first;
}

std::optional<std::string> bundlePartIfPersonality(std::string_view paneIdentifier) {
  auto [first, more] = firstStarComponent(paneIdentifier);
  if (!more) return std::nullopt;
  return first;
}

std::string prefixBeforeAmpersand(std::string_view selection) {
  if (selection.find('&') == std::string_view::npos) return std::string(selection);
  // "&" must be a character of its own: "&" with a combining mark is another character.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* text = utext_openUTF8(nullptr, selection.data(), int64_t(selection.size()), &status);
  if (U_FAILURE(status) || !chars) {
    if (text != nullptr) utext_close(text);
    return std::string(selection.substr(0, selection.find('&')));
  }
  chars->setText(text, status);
  std::string result(selection);
  for (int32_t start = chars->first(), end = chars->next(); end != icu::BreakIterator::DONE;
       start = end, end = chars->next()) {
    if (end - start == 1 && selection[size_t(start)] == '&') {
      result = std::string(selection.substr(0, size_t(start)));
      break;
    }
  }
  utext_close(text);
  return result;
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
    icu::UnicodeString decomposed = nfd->normalize(s, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
      i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    if (U_SUCCESS(status)) s = composed;
  }

  for (UChar32 c : {0x0020, 0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x002D, 0x005F}) removeAll(s, c);

  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace mendrel
