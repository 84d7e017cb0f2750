// Filtering the sidebar by a search text over the real search index, filled by the
// importer's indexing core from a fixture tree of extensions.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/Shared/ImportExtensionCore.h"
#include "app/center/RzCenter.h"
#include "app/sidebar/SidebarViewModel.h"
#include "app/testing/TestBundleFixtures.h"
#include "app/testing/TestCenterFixtures.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/TestRuntime.h"

namespace mendrel {

namespace {

using namespace fixtures;
using std::chrono::milliseconds;
using Rows = std::vector<std::shared_ptr<RzSiderbarItem>>;

// kHost is the pane that lists kEmbedded inside it. A selection inside kEmbedded has to come back
// as kHost once the search is cleared, because kEmbedded has no row in the sidebar.
const std::string kAccount = "com.velmora.mendrel.VelmoraIDSettings";
const std::string kEmbedded = "com.velmora.Date-Time-Settings.extension";
const std::string kHost = "com.velmora.mendrel.GeneralSettings";
// Has to equal the message the query's completion logs, character for character: logged() counts
// whole messages, not parts of them.
const std::string kStale = "Search String has changed while filtering sidebar list, ignoring update.";

// An extension with a display name and one anchor of search entries (title, keywords).
fixtures::Extension searchable(const std::string& id, const std::string& name, const std::string& anchor,
                               std::vector<std::pair<std::string, std::string>> entries) {
  fixtures::Extension e;
  e.id = id;
  e.termsFile = "Terms";
  Array list;
  for (auto& [title, keywords] : entries) list.push_back(entry(title, keywords));
  // The entries are localized for "en" alone, so the tests set the language to "en" before they
  // index.
  e.localizations = {{"en", {{"JbBundleDisplayName", name}}, terms({{anchor, std::move(list)}}), {}}};
  return e;
}

// Indexes the extensions as the importer does.
template <class Platform>
void indexAll(Platform& tp, const std::vector<fixtures::Extension>& extensions, bool threaded) {
  for (const auto& e : extensions) {
    // The core and the status are locals that the detached task uses by reference. They stay valid
    // because each round waits on the future before it ends.
    ImportExtensionCore core;
    StatusDict status;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    platform::runtime::detach([](ImportExtensionCore& c, Settings::SettingsExtension s, StatusDict& st,
                                 std::shared_ptr<std::promise<void>> d) -> platform::runtime::Task<void> {
      co_await c.addToIndex(platform::search::QxSearchableIndex("QxSearchableIndexExtension"), s, nullptr,
                            st);
      d->set_value();
    }(core, write(tp, e), status, done));
    // Without threads the task advances only when the runtime is pumped, so this has to come
    // before the wait, which would otherwise block for good. With threads the wait alone is
    // enough.
    if (!threaded) tp.runtime().runUntilIdle();
    future.get();
  }
}

// Every entry answers "blu" by its title or its keywords: "Pair a device" does so only through the
// keyword "bluetooth".
const std::vector<fixtures::Extension>& sampleExtensions() {
  static const std::vector<fixtures::Extension> list = {
      searchable("com.example.Bluetooth", "Bluetooth", "Devices",
                 {{"Turn Bluetooth off", "radio"},
                  {"Bluetooth name", "device"},
                  {"Pair a device", "bluetooth pairing"}}),
      searchable("com.example.Night", "Night Blue", "Schedule", {{"Blue hours", "evening"}}),
      searchable("com.example.General", "General", "About", {{"Blur effects", "transparency"}}),
      searchable(kEmbedded, "Embedded", "Deep", {{"Blunt option", "edge"}}),
      searchable(kAccount, "Account", "Cloud", {{"Blue sky storage", "backup"}}),
  };
  return list;
}

// The center and the model are shared objects, so they are fetched after `tp`, which is declared
// first and destroyed last. The two subscriptions are declared last and so end before the counters
// they write to.
class SidebarFilteringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tp.setSetting("locale.identifier", "en_US");
    tp.setSetting("locale.languages", "en");
    installScripted(tp);
    // Indexing follows the locale settings and runs to its end here, so each test starts with a
    // filled index.
    indexAll(tp, sampleExtensions(), false);
    bluetooth = add("com.example.Bluetooth", "Bluetooth");
    night = add("com.example.Night", "Night Blue");
    general = add("com.example.General", "General");
    account = add(kAccount, "Account");
    auto embedded = std::make_shared<RzExtensionBundle>(
        makeExtension(tp, "/Library/Addonry/Extensions/Embedded.appex", kEmbedded));
    embedded->iconLabel.set("Embedded");
    // The embedded pane is known to the center but gets no row in the sidebar below, so its result
    // section needs a head row from elsewhere.
    center.embeddedBundles.insert_or_assign(kEmbedded, embedded);
    model.setSidebarList({section({general, bluetooth}), section({account, night})});
    // Makes the list shown equal to the layout, the state each test compares with or returns to.
    model.filterSidebarList("", ScrollToTop::no);
    tp.runtime().runUntilIdle();
    // Counting starts only now, after the runtime is idle, so notices and scrolls caused by the
    // setup are not counted.
    notices = 0;
    watch = model.objectWillChange.sink([this] { ++notices; });
    scrolls =
        model.scrollToPublisher.publisher().sink([this](const std::string& s) { scrolled.push_back(s); });
    tp.log().clear();
  }
  std::shared_ptr<CenterPane> add(const std::string& id, const std::string& label) {
    auto pane = std::make_shared<CenterPane>(id);
    pane->iconLabel.set(label);
    center.rzBundleMap[id] = pane;
    return pane;
  }
  SectionPtr section(std::vector<std::shared_ptr<CenterPane>> panes) {
    Rows rows;
    for (auto& p : panes) rows.push_back(RzSiderbarItem::make(p->identifier, p));
    return RzSiderbarSection::ofRows(std::move(rows));
  }
  // Types the text and lets it settle and the query answer.
  void type(const std::string& text) {
    // Only the text is set; the model starts the filtering by itself once the text has been still
    // for 300 ms.
    model.searchString.set(text);
    tp.runtime().advance(milliseconds(299));
    tp.runtime().runUntilIdle();
    // Taken 1 ms before the text settles, so it shows any filtering that came too early. The copy
    // also keeps the sections of that list alive until it is replaced or cleared.
    settledEarly = model.filteredSidebarList;
    tp.runtime().advance(milliseconds(1));
    tp.runtime().runUntilIdle();
  }
  // Each shown section as "id: hit id, ... [highlighted text]".
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& s : model.filteredSidebarList) {
      std::string line;
      // Row 0 is the pane's head row and the rest are hits, hence ": " after the first and ", "
      // between the others. A section without highlighted text ends in "[-]".
      for (size_t i = 0; i < s->content.size(); ++i)
        line += (i == 0 ? "" : i == 1 ? ": " : ", ") + s->content[i]->id;
      out.push_back(line + " [" + s->highlightedText.value_or("-") + "]");
    }
    return out;
  }
  size_t logged(const std::string& message) {
    // Qualified because the plain name would find this member function instead of the fixture's.
    auto all = fixtures::logged(tp, platform::log::Level::Default);
    return size_t(std::count(all.begin(), all.end(), message));
  }

  TestWindowSide tp{TestWindowSide::Sidebar::model};
  RzCenter& center = RzCenter::shared();
  SidebarViewModel& model = SidebarViewModel::shared();
  std::shared_ptr<CenterPane> bluetooth, night, general, account;
  std::vector<SectionPtr> settledEarly;
  int notices = 0;
  std::vector<std::string> scrolled;
  platform::observe::Cancellable watch, scrolls;
};

TEST_F(SidebarFilteringTest, TypingShowsRankedResultSectionsAfterTheTextSettles) {
  const auto before = model.filteredSidebarList;
  type("blu");
  EXPECT_TRUE(sameSections(settledEarly, before));  // nothing before the 300 ms
  // The order differs from the fixture's: under Bluetooth the title that begins with "blu" comes
  // first, then the one with it further in, then the one matched by keyword alone. The account
  // section leads although its pane is in the sidebar's second section.
  EXPECT_EQ(shown(),
            (std::vector<std::string>{
                kAccount + ": " + kAccount + "&Cloud&Blue sky storage [blu]",
                "com.example.Bluetooth: com.example.Bluetooth&Devices&Bluetooth name, "
                "com.example.Bluetooth&Devices&Turn Bluetooth off, com.example.Bluetooth&Devices&Pair a "
                "device [blu]",
                "com.example.Night: com.example.Night&Schedule&Blue hours [blu]",
                kEmbedded + ": " + kEmbedded + "&Deep&Blunt option [blu]",
                "com.example.General: com.example.General&About&Blur effects [blu]",
            }));
  // The sidebar's own rows head their sections; the sidebar itself is untouched.
  EXPECT_EQ(model.filteredSidebarList[1]->content[0], model.sidebarList()[0]->content[1]);
  // Still general and bluetooth: the hits went into new sections, not into the one that owns the
  // head row.
  EXPECT_EQ(model.sidebarList()[0]->content.size(), 2u);
  // Exactly one scroll, sent after the new list is stored.
  EXPECT_EQ(scrolled, std::vector<std::string>{"ScrollViewTop"});
  EXPECT_EQ(logged("Setting filteredSidebarList to resolved results"), 1u);
}

TEST_F(SidebarFilteringTest, TheAccountSectionKeepsTheTextAsTyped) {
  type("Blu");
  ASSERT_FALSE(model.filteredSidebarList.empty());
  EXPECT_EQ(model.filteredSidebarList[0]->highlightedText, "Blu");
  EXPECT_EQ(model.filteredSidebarList[1]->highlightedText, "blu");
}

TEST_F(SidebarFilteringTest, ATextChangeDuringTheQueryDropsItsResult) {
  const auto before = model.filteredSidebarList;
  model.searchString.set("blu");
  // Called directly, so the query starts without waiting for the text to settle.
  model.filterSidebarList("blu", ScrollToTop::yes);
  model.searchString.set("blux");  // typed on before the index answers
  // This does not move the clock, so the 300 ms for "blux" never pass and no second query can fill
  // the list or log a message.
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(sameSections(model.filteredSidebarList, before));
  EXPECT_EQ(logged(kStale), 1u);
  EXPECT_TRUE(scrolled.empty());
}

TEST_F(SidebarFilteringTest, ClearingRestoresTheSidebarAndMapsTheSelectionBack) {
  struct Case {
    const char* name;
    std::string selected;
    std::optional<std::string> restored;
  };
  // A hit id is cut at its first "&" and the rest is looked up as a pane with a host. For a URL
  // form the host is tried first, then the rows in sidebar order: "com.example.Blue" is no pane's
  // id, but it is a prefix of "com.example.Bluetooth".
  const Case cases[] = {
      {"a hit row gives its pane", "com.example.Night&Schedule&Blue hours", "com.example.Night"},
      {"an embedded pane's hit gives its host", kEmbedded + "&Deep&Blunt option", kHost},
      {"a URL form gives the first row matching its path", "x-velmora.mendrel:com.example.Blue",
       "com.example.Bluetooth"},
      {"a URL form of an embedded pane gives its host", "x-velmora.mendrel:" + kEmbedded, kHost},
      {"a URL form that matches no row gives none", "x-velmora.mendrel:com.example.None", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type("blu");
    // Set after the result is shown, since clearing the search is what maps it back.
    model.selectedBundleID = c.selected;
    model.searchString.set("");
    // The typed result sent a notice of its own; from here only the clearing counts.
    notices = 0;
    // The empty text is handled within the call, so the checks below need no run of the runtime.
    model.filterSidebarList("", ScrollToTop::no);
    EXPECT_EQ(model.selectedBundleID, c.restored);
    EXPECT_TRUE(sameSections(model.filteredSidebarList, model.sidebarList()));
    EXPECT_EQ(notices, 1);
    // Restored already: no further notice.
    model.filterSidebarList("", ScrollToTop::no);
    EXPECT_EQ(notices, 1);
  }
}

// A result that is no longer shown goes, rows and sections, once the runtime has run; the
// sidebar's own rows and panes that headed it stay.
TEST_F(SidebarFilteringTest, AReplacedResultIsLetGo) {
  // The baseline is taken before any search, when only the fixture, the center and the sidebar's
  // row should hold the pane.
  const long holders = bluetooth.use_count();
  type("bl");
  ASSERT_FALSE(model.filteredSidebarList.empty());
  std::vector<std::weak_ptr<RzSiderbarSection>> sections;
  std::vector<std::weak_ptr<RzSiderbarItem>> hitRows;
  for (const auto& s : model.filteredSidebarList) {
    sections.push_back(s);
    // Starts at 1 because row 0 may be the sidebar's own row, which outlives the result.
    for (size_t i = 1; i < s->content.size(); ++i) hitRows.push_back(s->content[i]);
  }
  // Needed because `gone` is also true for an empty list, which would prove nothing.
  ASSERT_FALSE(hitRows.empty());
  auto gone = [](const auto& list) {
    return std::all_of(list.begin(), list.end(), [](const auto& w) { return w.expired(); });
  };
  type("blu");  // one result replaces the other
  // type() stored the "bl" sections here just before "blu" replaced them; while held they could
  // not expire.
  settledEarly.clear();
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(gone(sections));
  EXPECT_TRUE(gone(hitRows));

  sections.clear();
  hitRows.clear();
  for (const auto& s : model.filteredSidebarList) {
    sections.push_back(s);
    for (size_t i = 1; i < s->content.size(); ++i) hitRows.push_back(s->content[i]);
  }
  model.searchString.set("");
  model.filterSidebarList("", ScrollToTop::no);  // the sidebar replaces the result
  // Lets the concurrent executor free the rows and then the main queue drop the heads and panes,
  // which the count below depends on.
  tp.runtime().runUntilIdle();
  EXPECT_TRUE(gone(sections));
  EXPECT_TRUE(gone(hitRows));
  EXPECT_EQ(model.sidebarList()[0]->content[1]->bundle, bluetooth);
  EXPECT_EQ(bluetooth.use_count(), holders);  // nothing of the results holds the pane
}

// Run under ThreadSanitizer in CI: the text and the sidebar change on the main thread
// while the index's completions match over their snapshots on the index's queue.
TEST(SidebarFilteringThreads, TypingWhileResultsArrive) {
  TestWindowSide tp({.threadedRuntime = true}, TestWindowSide::Sidebar::model);
  tp.setSetting("locale.identifier", "en_US");
  tp.setSetting("locale.languages", "en");
  indexAll(tp, sampleExtensions(), true);
  RzCenter& center = RzCenter::shared();
  SidebarViewModel& model = SidebarViewModel::shared();
  // Builds new panes and rows under the same ids on each call and replaces the panes in the
  // center, so a running query may still hold objects that are no longer registered.
  auto sidebar = [&center](const std::string& label) {
    Rows rows;
    for (const auto& e : sampleExtensions()) {
      auto pane = std::make_shared<CenterPane>(e.id);
      pane->iconLabel.set(label + e.id);
      center.rzBundleMap.insert_or_assign(e.id, pane);
      rows.push_back(RzSiderbarItem::make(e.id, pane));
    }
    return std::vector<SectionPtr>{RzSiderbarSection::ofRows(std::move(rows))};
  };
  model.setSidebarList(sidebar("a"));

  const std::vector<std::string> keystrokes = {"b", "bl", "blu", "bl", "blue", "blu", "b", "bl", "blu"};
  size_t next = 0;
  bool done = false;
  auto& runtime = platform::runtime::current();
  std::function<void()> typeNext;
  auto published = model.scrollToPublisher.publisher().sink([&](const std::string&) {
    // Results that arrive before the last keystroke do not end the test. Once `done` is set, late
    // ones must not stop the loops that drain the runtime at the end.
    if (next < keystrokes.size() || done) return;
    const auto& shownList = model.filteredSidebarList;
    // The scroll is sent after the list is stored, so the list read here is already the new one.
    if (!shownList.empty() && shownList.back()->highlightedText == "blu") {
      done = true;
      runtime.stopMainLoop();
    }
  });
  typeNext = [&] {
    // `next` is advanced at once and from here on counts the keys typed, so the sidebar is rebuilt
    // after keys 3, 6 and 9.
    const std::string& text = keystrokes[next++];
    model.searchString.set(text);
    model.filterSidebarList(text, ScrollToTop::yes);
    // The sidebar changes under running queries too.
    if (next % 3 == 0) model.setSidebarList(sidebar(text));
    if (next < keystrokes.size())
      runtime.schedule(runtime.monotonicNow() + milliseconds(2), runtime.mainExecutor(), typeNext);
  };
  runtime.mainExecutor().post(typeNext);
  // If the last result never comes, this ends the loop and the check on `done` fails instead of
  // the test hanging.
  auto timeout = runtime.schedule(runtime.monotonicNow() + std::chrono::seconds(20), runtime.mainExecutor(),
                                  [&] { runtime.stopMainLoop(); });
  runtime.runMainLoop();
  // Otherwise it could still fire during the drain below and stop one of its loops.
  timeout->cancel();
  ASSERT_TRUE(done);
  EXPECT_EQ(model.searchString.get(), "blu");
  for (const auto& section : model.filteredSidebarList) EXPECT_FALSE(section->content.empty());

  // Let the work the typing started (queries, analytics) finish before the window side
  // goes away.
  for (int i = 0; i < 400 && !runtime.isIdle(runtime.monotonicNow()); ++i) {
    // Each round runs the main loop for about 5 ms, since pending work may need the main queue to
    // finish; 400 rounds limit the wait to roughly 2 seconds.
    auto pause = runtime.schedule(runtime.monotonicNow() + milliseconds(5), runtime.mainExecutor(),
                                  [&] { runtime.stopMainLoop(); });
    runtime.runMainLoop();
  }
}

}  // namespace

}  // namespace mendrel
