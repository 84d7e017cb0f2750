/*
 * Tests how a legacy pane's entry is built, judged loadable, instantiated, selected and described
 * to search. Staged bundles on a test platform stand in for installed panes, and most cases run
 * queued work by hand with runUntilIdle, so the state before and after an answer can be checked.
 * Two helpers carry much of the instantiate tests: a bundle that holds the loader's request until
 * the test answers it, and a recorder that counts completions. Log lines, alerts and the pane's
 * own call counts show which route was taken.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/alerts/AlertManager.h"
#include "app/center/RzCenter.h"
#include "app/panes/LegacyPreferencePane.h"
#include "app/panes/RzBundle.h"
#include "app/testing/TestPaneFixtures.h"
#include "app/testing/TestWindowSide.h"
#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/ProcessInfo.h"

namespace mendrel {

namespace {

namespace fs = std::filesystem;
namespace prefpanes = platform::prefpanes;
using platform::OptionalError;
using platform::testing::TestPlatform;
using platform::ui::IconStyle;
using platform::ui::Text;
using namespace fixtures;

// The result is null when make refuses the bundle, for example one without an identifier, so tests
// that depend on the entry assert it first.
std::shared_ptr<RzLegacyBundle> entryAt(const fs::path& dir) {
  return RzLegacyBundle::make(prefpanes::KwPrefPaneBundle::make(dir));
}

// A pane bundle whose loader answer the test delivers when it likes.
class DeferredPaneBundle : public prefpanes::KwPrefPaneBundle {
 public:
  using KwPrefPaneBundle::KwPrefPaneBundle;
  std::optional<std::string> identifier() const override { return id; }
  std::optional<std::string> path() const override { return givenPath; }
  // Keeps just the latest request; a second call before answer would replace the first.
  void instantiatePrefPaneObject(InstantiateCompletion completion) override {
    pending = std::move(completion);
  }
  // Answers the kept request once, as the loader does, and lets go of it.
  void answer(std::shared_ptr<prefpanes::KwPreferencePane> pane, const OptionalError& error) {
    // The slot is emptied before the completion runs, so a request made from inside the completion
    // is kept and not wiped out. There must be a kept request when answer is called.
    auto completion = std::exchange(pending, nullptr);
    completion(std::move(pane), error);
  }
  std::string id = "com.example.deferred";
  // Empty at first, and RzLegacyBundle::make refuses the bundle until it is set. Tests can change
  // it later because instantiate asks for the path again.
  std::optional<std::string> givenPath;
  // Null means that the loader has not been asked, or that its request has been answered.
  InstantiateCompletion pending;
};

// Records what a completion received. The count matters as much as the error: 0 shows a selection
// still waiting, 1 a finished one, and 2 would reveal a completion called twice.
struct Outcome {
  int calls = 0;
  OptionalError error;
  SettingsBundle::Completion completion() {
    // Captures this, so the Outcome must outlive any completion it handed out and must not be
    // moved meanwhile.
    return [this](const OptionalError& e) {
      ++calls;
      error = e;
    };
  }
};

// Covers a fully described pane, one with faulty entries and one with no identifier, which gives
// no entry at all.
TEST(RzLegacyBundleTest, ConstructionTakesIdentifierAndLabel) {
  TestWindowSide tp;
  auto entry = entryAt(stageSamplePane(tp, "/Library/PreferencePanes/WeatherStation.prefpane",
                                       "WeatherStation/libWeatherStation.so"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->identifier, "net.tidewater.WeatherStation");
  EXPECT_EQ(entry->iconLabel.get(), "Weather Station");
  EXPECT_EQ(entry->navigationTitle.get(), "Weather Station");
  EXPECT_TRUE(entry->isLegacyPane());
  EXPECT_EQ(entry->minimumWidth(), 480.0);
  EXPECT_EQ(entry->urlSchemes(), (std::vector<std::string>{"x-tidewater-weather"}));
  EXPECT_TRUE(entry->allowsXVelmoraMendrelURLScheme());
  EXPECT_FALSE(entry->isSignedByVelmora());
  EXPECT_EQ(entry->infoValue("JbBundleVersion"), platform::plist::Value("2.3.1"));
  EXPECT_EQ(entry->infoValue("NoSuchKey"), std::nullopt);

  // Has an identifier but no label, a width that is text and a scheme list with a number in it.
  // The entry is still made; each bad value simply reads as absent.
  auto unlabeled = entryAt(makePane(tp, "/Library/PreferencePanes/U.prefpane",
                                    {{"JbBundleIdentifier", "com.example.u"},
                                     {"KwPrefPaneMinimumWidth", "wide"},
                                     {"KwPrefPaneURLSchemes", platform::plist::Array{"u", 1}}}));
  ASSERT_NE(unlabeled, nullptr);
  EXPECT_TRUE(tp.log().contains("### com.example.u has empty icon label!"));
  // make returns before it sets either text, so these are the initial values of the two
  // properties, and they differ.
  EXPECT_EQ(unlabeled->iconLabel.get(), "???");
  EXPECT_EQ(unlabeled->navigationTitle.get(), "");
  EXPECT_EQ(unlabeled->minimumWidth(), std::nullopt);
  EXPECT_EQ(unlabeled->urlSchemes(), std::nullopt);  // a number in the list

  EXPECT_EQ(entryAt(makePane(tp, "/Library/PreferencePanes/NoId.prefpane", {})), nullptr);
}

class CanLoadTest : public ::testing::Test {
 protected:
  // The object `so` in a bundle with the given remote-view flag.
  std::shared_ptr<RzLegacyBundle> pane(const std::string& name, const fs::path& so, bool remoteView) {
    fs::path dir = tp.paths().resolve("/Library/PreferencePanes/" + name + ".prefpane");
    fs::create_directories(dir / "Code");
    fs::copy_file(so, dir / "Code" / so.filename());
    platform::plist::Dictionary info{{"JbBundleIdentifier", "com.example." + name},
                                     {"JbExecutable", so.filename().string()},
                                     {"KwPrefPaneHasRemoteView", remoteView}};
    EXPECT_EQ(platform::plist::writeFile(dir / "Info.plist", platform::plist::Value(info)), std::nullopt);
    return entryAt(dir);
  }
  fs::path file(const std::string& name, std::vector<uint8_t> bytes) {
    fs::path p = tp.tempDir() / name;
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the file is copied into a bundle.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return p;
  }
  TestWindowSide tp;
};

// Runs one table through canLoad so that the remote-view flag and the state of the object file
// vary separately.
TEST_F(CanLoadTest, ThePreflightDecides) {
  const fs::path good = kSampleObjects / "WeatherStation/libWeatherStation.so";
  // Needs libqxmissing.so.1, which cannot be found, so its preflight fails although the file
  // itself is a proper shared object.
  const fs::path needy = kSampleObjects / "Colorimeter/libColorimeter.so";
  std::ifstream in(kTestData / "libqxtestpane.so", std::ios::binary);
  std::vector<uint8_t> executable{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The ELF identification takes bytes 0 to 15, so byte 16 is the low byte of e_type in a
  // little-endian file. Changing it leaves the machine type intact, and the object passes the
  // architecture test and reaches the preflight.
  executable[16] = 2;  // e_type: an executable, which the preflight refuses with its own text

  struct Case {
    std::string name;
    fs::path object;
    bool remoteView;
    bool canLoad;
  };
  const Case cases[] = {
      {"Good", good, false, true},
      {"Missing", needy, false, false},
      {"MissingRemote", needy, true, true},  // a remote view needs no preflight
      {"NotElf", file("notelf.so", {'n', 'o', 'p', 'e'}), false, false},
      {"NotElfRemote", file("notelf2.so", {'n', 'o', 'p', 'e'}), true, false},  // no architecture
      {"OtherError", file("exec.so", executable), false, false},  // any refusal: the load would fail too
  };
  // The name is added to the message because the cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(pane(c.name, c.object, c.remoteView)->canLoad(), c.canLoad) << c.name;

  // The log names the copy staged in the bundle, not the sample it was copied from. The remote
  // twin cannot have written this line, since it returns before the preflight.
  fs::path missingDir = tp.paths().resolve("/Library/PreferencePanes/Missing.prefpane");
  EXPECT_TRUE(tp.log().contains(
      "dlopen_preflight failed with Library not loaded: libqxmissing.so.1 (needed by " +
      (missingDir / "Code/libColorimeter.so").string() + ") for Optional(\"" + missingDir.string() + "\")"));
}

// The first bundle is an empty directory and is checked directly for its null code bundle; the
// second has an identifier, so an entry exists and canLoad itself must say no.
TEST_F(CanLoadTest, NoCodeBundleOrExecutableCannotLoad) {
  fs::path noInfo = tp.paths().resolve("/Library/PreferencePanes/Empty.prefpane");
  fs::create_directories(noInfo);
  auto bundle = prefpanes::KwPrefPaneBundle::make(noInfo);
  EXPECT_EQ(bundle->codeBundle(), nullptr);
  EXPECT_FALSE(entryAt(makePane(tp, "/Library/PreferencePanes/NoExec.prefpane",
                                {{"JbBundleIdentifier", "com.example.noexec"}}, std::nullopt))
                   ->canLoad());
}

// The members are initialized in the order they are declared, and each builds on the ones before:
// tp gives the file system, dir the staged pane, and knobs and entry both use dir. Reordering them
// would read members not yet constructed.
class LegacySelectTest : public ::testing::Test {
 protected:
  LegacySelectTest()
      : dir(makePane(tp, "/Library/PreferencePanes/T.prefpane",
                     {{"JbBundleIdentifier", "com.example.t"}, {"KwPrefPaneIconLabel", "Test"}})),
        knobs(dir / "Code/libqxtestpane.so"),
        entry(entryAt(dir)) {}

  TestWindowSide tp;
  fs::path dir;
  TestPaneKnobs knobs;
  std::shared_ptr<RzLegacyBundle> entry;
};

// Follows the first load from request to didSelect, then a second instantiate on the same entry,
// which must take the reload route.
TEST_F(LegacySelectTest, InstantiateThenWillSelectThenDidSelect) {
  auto& center = RzCenter::shared();
  center.currentBundle = entry;  // the pane being loaded
  Outcome first;
  entry->instantiate(nullptr, first.completion());
  // The request has been made but no queued work has run yet, so the entry cannot hold an object.
  EXPECT_EQ(entry->object(), nullptr);  // the loader answers on its own thread
  tp.runtime().runUntilIdle();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.error, std::nullopt);
  ASSERT_NE(std::dynamic_pointer_cast<LegacyPreferencePane>(entry->object()), nullptr);
  EXPECT_EQ(knobs.count("willSelect"), 1);
  EXPECT_EQ(knobs.count("didSelect"), 1);
  EXPECT_EQ(center.currentBundleFinal(), entry);  // it began hosting
  EXPECT_TRUE(center.finishedExtendedAppLaunch.get());
  auto proxy = std::dynamic_pointer_cast<prefpanes::KwVBProxyPreferencePane>(entry->rzObject());
  ASSERT_NE(proxy, nullptr);
  // didInstantiate switches this off on the first pane it stores, when that pane is a proxy.
  EXPECT_FALSE(proxy->legacyResizeBehavior());

  // Again: the same pane object reloads its view and is selected again.
  auto object = entry->object();
  Outcome second;
  entry->instantiate(nullptr, second.completion());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(entry->object(), object);
  // The counts add up over both rounds: still one creation, one reload from the second round, and
  // two calls of didSelect.
  EXPECT_EQ(knobs.count("create"), 1);
  EXPECT_EQ(knobs.count("reload"), 1);
  EXPECT_EQ(knobs.count("didSelect"), 2);
}

// With this knob the pane answers willSelect with an error. The pane object was created all the
// same; it is the selection that stops, so didSelect stays at 0.
TEST_F(LegacySelectTest, AWillSelectErrorEndsTheSelectionWithTheError) {
  knobs.set("select", 1);
  Outcome outcome;
  entry->instantiate(nullptr, outcome.completion());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(tp.log().contains("the pane is not ready"));
  EXPECT_EQ(knobs.count("didSelect"), 0);
}

// There is no timeout in the selection: the completion stays uncalled, even with the runtime idle,
// until the pane answers.
TEST_F(LegacySelectTest, APaneThatNeverAnswersHoldsTheSelection) {
  knobs.set("select", 3);
  Outcome outcome;
  entry->instantiate(nullptr, outcome.completion());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(outcome.calls, 0);
  // Releases the held willSelect answer without an error, so the rest of the selection runs as
  // usual.
  knobs.answerHeld(0);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(knobs.count("didSelect"), 1);
}

TEST_F(LegacySelectTest, AFailedReloadAlertsAndReportsTheError) {
  Outcome first;
  entry->instantiate(nullptr, first.completion());
  tp.runtime().runUntilIdle();
  // Set after the first load has finished, so the entry already holds an object and the next
  // instantiate reloads instead of loading.
  knobs.set("reload", 1);
  Outcome outcome;
  entry->instantiate(nullptr, outcome.completion());
  tp.runtime().runUntilIdle();
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(tp.log().contains("reloadMainView error for: com.example.t the pane is not ready"));
  EXPECT_TRUE(AlertManager::shared().isPresented());
  // The alert gets a general title, and the pane's own error text becomes its description.
  EXPECT_EQ(AlertManager::shared().title(), Text::localized("Preferences Error"));
  EXPECT_EQ(AlertManager::shared().description(), Text::verbatim("the pane is not ready"));
}

// With the real runtime the loader answers on a thread of its pool.
TEST(RzLegacyBundleInstantiateTest, TheLoadersAnswerMayComeOnAnotherThread) {
  // Work runs on real threads here, so the test waits on a future instead of calling runUntilIdle.
  TestWindowSide tp{{.threadedRuntime = true}};
  auto entry = entryAt(stageSamplePane(tp, "/Library/PreferencePanes/WeatherStation.prefpane",
                                       "WeatherStation/libWeatherStation.so"));
  std::promise<OptionalError> done;
  entry->instantiate(nullptr, [&](const OptionalError& e) { done.set_value(e); });
  // Blocks until the completion runs. Both objects are stored before select is reached, so they
  // can be checked right after. A second completion would make set_value throw.
  EXPECT_EQ(done.get_future().get(), std::nullopt);
  EXPECT_NE(entry->object(), nullptr);
  EXPECT_NE(entry->rzObject(), nullptr);
}

TEST(RzLegacyBundleInstantiateTest, ThePaneObjectIsTheOneTheLoaderDelivers) {
  TestWindowSide tp;
  auto bundle = std::make_shared<DeferredPaneBundle>(tp.tempDir());
  // The directory exists, so instantiate gets past its file check and asks the loader.
  bundle->givenPath = tp.tempDir().string();
  auto entry = RzLegacyBundle::make(bundle);
  Outcome outcome;
  entry->instantiate(nullptr, outcome.completion());
  tp.runtime().runUntilIdle();
  // No answer yet: no object, and no select without one.
  EXPECT_EQ(entry->object(), nullptr);
  EXPECT_EQ(outcome.calls, 0);

  // A plain pane, not a proxy, so the resize setting is skipped; its willSelect answers without an
  // error.
  auto pane = std::make_shared<prefpanes::KwPreferencePane>();
  bundle->answer(pane, std::nullopt);
  tp.runtime().runUntilIdle();
  EXPECT_EQ(entry->rzObject(), pane);
  // The adapter wraps the same pane the loader delivered, so object and rzObject lead to one
  // instance.
  EXPECT_EQ(std::dynamic_pointer_cast<LegacyPreferencePane>(entry->object())->pane, pane);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.error, std::nullopt);
}

// Goes through the failures in the order instantiate meets them: no path, no file, a loader error,
// and an answer with neither pane nor error. Each must call its completion exactly once.
TEST(RzLegacyBundleInstantiateTest, EveryFailureCompletesAndKeepsNoObject) {
  TestWindowSide tp;
  auto& alert = AlertManager::shared();

  // No path: logged, no alert.
  auto noPath = std::make_shared<DeferredPaneBundle>(tp.tempDir());
  auto entry = RzLegacyBundle::make(noPath);
  ASSERT_EQ(entry, nullptr);  // init refuses a bundle without a path
  noPath->givenPath = "somewhere";
  entry = RzLegacyBundle::make(noPath);
  // Takes the path away after make has accepted it. The entry shares this bundle and asks it
  // again, so instantiate meets a missing path.
  noPath->givenPath.reset();
  Outcome outcome;
  entry->instantiate(nullptr, outcome.completion());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.error);
  EXPECT_TRUE(tp.log().contains("Path is nil for <RzLegacyBundle: com.example.deferred>"));
  EXPECT_FALSE(alert.isPresented());

  // A missing file: logged and alerted with the label.
  auto gone = std::make_shared<DeferredPaneBundle>(tp.tempDir());
  gone->givenPath = (tp.tempDir() / "Gone.prefpane").string();
  entry = RzLegacyBundle::make(gone);
  // Set by hand so that the alert title below has a known label in it.
  entry->iconLabel.set("Gone");
  Outcome missing;
  entry->instantiate(nullptr, missing.completion());
  tp.runtime().runUntilIdle();
  EXPECT_EQ(missing.calls, 1);
  EXPECT_TRUE(tp.log().contains("File doesn't exist " + *gone->givenPath));
  EXPECT_TRUE(alert.isPresented());
  EXPECT_EQ(alert.title(), Text::localized("ERR_LOADING_MISSING_TITLE %@", {"Gone"}));
  EXPECT_EQ(alert.description(), std::nullopt);
  EXPECT_EQ(gone->pending, nullptr);  // the loader was not asked

  // The loader's error: alerted with its description; no object, so a retry starts over.
  alert.setIsPresented(false);
  auto failing = std::make_shared<DeferredPaneBundle>(tp.tempDir());
  failing->givenPath = tp.tempDir().string();
  entry = RzLegacyBundle::make(failing);
  Outcome refused;
  entry->instantiate(nullptr, refused.completion());
  // Runs the completion right here, on the test's own thread; the alert still needs the idle run
  // below because it is posted.
  failing->answer(nullptr,
                  platform::Error(prefpanes::kErrorDomain, prefpanes::kNotLoadable, "cannot load x"));
  tp.runtime().runUntilIdle();
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(alert.description(), Text::verbatim("cannot load x"));
  EXPECT_EQ(entry->object(), nullptr);

  // No object and no error: logged only.
  Outcome empty;
  // The same entry again. Since the refused load stored nothing, this asks the loader afresh and
  // leaves a new request to answer.
  entry->instantiate(nullptr, empty.completion());
  failing->answer(nullptr, std::nullopt);
  // No idle run is needed: this failure calls the completion directly from within answer and posts
  // no alert.
  EXPECT_EQ(empty.calls, 1);
  EXPECT_TRUE(tp.log().contains("instantiate error for: com.example.deferred"));
}

// The switch needs both the identifier prefix and a value that is false as a number. So false and
// 0 turn it off, while true, a missing key and the string "NO" do not, nor does false under
// another prefix.
TEST(RzLegacyBundleInstantiateTest, OnlyTheMakersPanesTurnSuddenTerminationOff) {
  struct Case {
    std::string identifier;
    std::optional<platform::plist::Value> supports;
    bool stillEnabled;
  };
  const Case cases[] = {
      {"com.velmora.tool", false, false}, {"com.velmora.tool", 0, false},
      {"com.velmora.tool", true, true},   {"com.velmora.tool", std::nullopt, true},
      {"com.velmora.tool", "NO", true},   {"net.other.tool", false, true},
  };
  for (const Case& c : cases) {
    // A new platform for each case, as the state checked below is shared by the process and the
    // first two cases turn it off.
    TestWindowSide tp;
    platform::plist::Dictionary info{{"JbBundleIdentifier", c.identifier}};
    if (c.supports) info["KwSupportsSuddenTermination"] = *c.supports;
    auto entry = entryAt(makePane(tp, "/Library/PreferencePanes/S.prefpane", info));
    TestPaneKnobs knobs(tp.paths().resolve("/Library/PreferencePanes/S.prefpane/Code/libqxtestpane.so"));
    // An empty completion is allowed; the outcome is read from the entry and the process state
    // instead.
    entry->instantiate(nullptr, nullptr);
    tp.runtime().runUntilIdle();
    EXPECT_NE(entry->object(), nullptr);
    EXPECT_EQ(prefpanes::ProcessInfo::shared().suddenTerminationEnabled(), c.stillEnabled) << c.identifier;
  }
}

// Compares sizes in points, so the expected numbers hold whatever the scale of the main screen.
TEST(RzLegacyBundleIconTest, EveryStyleButAdaptiveIsASquareCopy) {
  TestWindowSide tp;
  auto entry = entryAt(stageSamplePane(tp, "/Library/PreferencePanes/WeatherStation.prefpane",
                                       "WeatherStation/libWeatherStation.so"));
  auto original = entry->icon();
  ASSERT_TRUE(original);
  // Fixes the starting size, which gives the last check its meaning: still 64 after seven resized
  // copies were made.
  ASSERT_EQ(original->width(), 64);
  const std::pair<IconStyle, int> sides[] = {
      {IconStyle::sidebarLarge, 32}, {IconStyle::sidebarMedium, 24}, {IconStyle::sidebarSmall, 16},
      {IconStyle::alert, 64},        {IconStyle::formLarge, 32},     {IconStyle::formMedium, 24},
      {IconStyle::formSmall, 16},
  };
  for (auto [style, points] : sides) {
    auto icon = entry->icon(style);
    ASSERT_TRUE(icon);
    // Pixels divided by scale gives points: a 48-pixel icon at scale 2 would count as 24.
    EXPECT_EQ(icon->width() / icon->scale(), points) << int(style);
    EXPECT_EQ(icon->height() / icon->scale(), points) << int(style);
  }
  // The adaptive style returns before any resizing, so it equals the bundle's icon.
  EXPECT_EQ(entry->icon(IconStyle::sidebarAdaptive), original);
  EXPECT_EQ(entry->icon()->width(), 64);  // the bundle's icon keeps its size
}

}  // namespace

namespace {

// Checks the identifiers and the title under which a pane is handed to search.
TEST(RzLegacyBundleSearchTest, TheTitleItemOfAPane) {
  TestWindowSide tp;
  // The language and the locale identifier differ on purpose, so the check on the title shows
  // which of the two keys it: de_CH, not en.
  tp.setSetting("locale.languages", "en");
  tp.setSetting("locale.identifier", "de_CH");
  auto entry = entryAt(stageSamplePane(tp, "/Library/PreferencePanes/WeatherStation.prefpane",
                                       "WeatherStation/libWeatherStation.so"));
  auto item = entry->searchableItem();
  ASSERT_NE(item, nullptr);
  // The suffix marks the item for the pane's title; the thumbnail below uses the bare identifier.
  EXPECT_EQ(item->uniqueIdentifier, "net.tidewater.WeatherStation*title");
  EXPECT_EQ(item->domainIdentifier, "com.velmora.corvane.legacyPane");
  EXPECT_EQ(item->attributeSet.thumbnailBundleID, "net.tidewater.WeatherStation");
  ASSERT_TRUE(item->attributeSet.title);
  EXPECT_EQ(item->attributeSet.title->localizations(),
            (std::map<std::string, std::string>{{"de_CH", "Weather Station"}}));
}

}  // namespace

}  // namespace mendrel
