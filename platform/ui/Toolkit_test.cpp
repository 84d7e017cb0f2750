// The headless windowing toolkit: geometry through view trees and windows, child
// windows, event monitors and click delivery, the search field's editing and
// first-responder handling, and declarative node trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/TestPlatform.h"
#include "platform/ui/Declarative.h"
#include "platform/ui/KwApplication.h"
#include "platform/ui/KwSearchField.h"
#include "platform/ui/KwWindow.h"

namespace platform::ui {
namespace {

struct Shown {
  std::shared_ptr<KwWindow> window;
  std::shared_ptr<KwView> content;
};

Shown shownWindow(Rect frame) {
  auto window = KwWindow::make(frame);
  auto content = std::make_shared<KwView>();
  window->setContentView(content);
  // The content view starts with an empty frame and setContentView doesn't size it, so the same
  // frame is set again to give it the window's size.
  window->setFrame(frame);
  window->orderFront();
  return {window, content};
}

TEST(ToolkitTest, NestedViewBoundsReachTheScreenThroughTheirWindow) {
  testing::TestPlatform tp;
  auto [window, content] = shownWindow(Rect(100, 200, 400, 300));
  auto group = std::make_shared<KwView>(Rect(10, 20, 200, 100));
  auto field = std::make_shared<KwView>(Rect(5, 7, 120, 22));
  content->addSubview(group);
  group->addSubview(field);

  EXPECT_EQ(field->window(), window);
  // The content view sits at (0, 0), so the origins add up to 10 + 5 = 15 and 20 + 7 = 27; the
  // window's origin then gives 115 and 227.
  EXPECT_EQ(field->convertToWindow(field->bounds()), Rect(15, 27, 120, 22));
  EXPECT_EQ(window->convertToScreen(field->convertToWindow(field->bounds())), Rect(115, 227, 120, 22));
  EXPECT_TRUE(content->wantsLayer()) << "a window's content view is layer-backed";

  // The field stays inside the group, but the group is now the root of its own tree and has no
  // window.
  group->removeFromSuperview();
  EXPECT_EQ(field->window(), nullptr);
}

TEST(ToolkitTest, TopLeftPlacementAndContentFollowingTheFrame) {
  testing::TestPlatform tp;
  auto window = KwWindow::make(Rect(0, 0, 200, 100));
  auto content = std::make_shared<KwView>(Rect(0, 0, 200, 300));
  window->setContentView(content);
  window->setFrameTopLeftPoint({50, 400});
  // The top edge is at 400 and the height is 100, so the origin's y is 300. The same call cuts the
  // content view's height from 300 to 100.
  EXPECT_EQ(window->frame(), Rect(50, 300, 200, 100));
  EXPECT_EQ(content->frame(), Rect(0, 0, 200, 100));
}

TEST(ToolkitTest, ChildWindowsShowAboveTheirParentAndTakeTheClick) {
  testing::TestPlatform tp;
  auto [parent, parentContent] = shownWindow(Rect(0, 0, 500, 500));
  auto [other, otherContent] = shownWindow(Rect(600, 0, 100, 100));
  auto child = KwWindow::make(Rect(0, 0, 100, 100));
  child->setContentView(std::make_shared<KwView>());
  parent->addChildWindow(child, WindowOrdering::above);

  EXPECT_TRUE(child->isVisible());
  EXPECT_EQ(child->parentWindow(), parent);
  // Raising the parent shows its visible child again after it, so the order becomes other, parent,
  // child, back to front.
  parent->orderFront();
  auto order = KwApplication::shared().orderedWindows();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1], parent);
  EXPECT_EQ(order[2], child) << "the child stays above its parent";

  // (50, 50) lies in both parent and child, so the front one gets it; (150, 150) lies only in the
  // parent.
  auto event = KwApplication::shared().click({50, 50});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->window.lock(), child);
  event = KwApplication::shared().click({150, 150});
  EXPECT_EQ(event->window.lock(), parent);
  EXPECT_EQ(event->locationInWindow, (Point{150, 150}));
  // No window covers this point, yet an event still comes back, with its location on screen
  // unchanged.
  event = KwApplication::shared().click({900, 900});
  EXPECT_EQ(event->window.lock(), nullptr);
  EXPECT_EQ(event->locationOnScreen(), (Point{900, 900}));

  parent->removeChildWindow(child);
  child->close();
  EXPECT_EQ(child->parentWindow(), nullptr);
  EXPECT_EQ(KwApplication::shared().orderedWindows().size(), 2u);
}

TEST(ToolkitTest, MonitorsSeeClicksInOrderMaySwallowAndMayBeRemovedMidDispatch) {
  testing::TestPlatform tp;
  auto& app = KwApplication::shared();
  std::vector<std::string> seen;
  // Declared ahead of the first monitor, whose handler captures it by reference and reads it only
  // when the click arrives, after it has been assigned.
  EventMonitor second;
  auto first = app.addLocalMonitorForEvents(kEventMaskLeftMouseDown, [&](const KwEvent& e) {
    seen.push_back("first");
    app.removeMonitor(second);
    return std::optional(e);
  });
  second = app.addLocalMonitorForEvents(kEventMaskLeftMouseDown, [&](const KwEvent& e) {
    seen.push_back("second");
    return std::optional(e);
  });
  EXPECT_TRUE(app.click({1, 1}));
  EXPECT_EQ(seen, std::vector<std::string>{"first"});

  app.removeMonitor(first);
  // Removing a monitor that is already gone has no effect; the count of one at the end is the
  // swallowing monitor.
  app.removeMonitor(first);
  app.addLocalMonitorForEvents(kEventMaskLeftMouseDown,
                               [](const KwEvent&) { return std::optional<KwEvent>(); });
  EXPECT_FALSE(app.click({1, 1})) << "a monitor answering none swallows the click";
  EXPECT_EQ(app.monitorCount(), 1u);
}

class RecordingDelegate : public KwSearchFieldDelegate {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> consume;
  void controlTextDidChange(const KwNotification& n) override {
    // Reads the text during the call, so each entry shows the value as it stood after that one
    // change.
    calls.push_back("change:" + static_cast<KwSearchField*>(n.object)->stringValue());
  }
  void controlTextDidEndEditing(const KwNotification&) override { calls.push_back("end"); }
  bool doCommandBySelector(KwSearchField&, const std::string& selector) override {
    calls.push_back(selector);
    return std::find(consume.begin(), consume.end(), selector) != consume.end();
  }
};

TEST(ToolkitTest, SearchFieldEditingThroughFormatterDelegateAndFirstResponder) {
  testing::TestPlatform tp;
  auto [window, content] = shownWindow(Rect(0, 0, 300, 300));
  auto field = std::make_shared<KwSearchField>(Rect(10, 10, 100, 22));
  content->addSubview(field);
  // The field holds its delegate weakly, so this local pointer keeps it alive for the test.
  auto delegate = std::make_shared<RecordingDelegate>();
  field->setDelegate(delegate);
  field->formatter = std::make_shared<KwMaximumLengthFormatter>(3);

  // The limit counts code points, not bytes: "aéx" is three characters but four bytes in UTF-8,
  // and y would be the fourth character.
  EXPECT_FALSE(field->insertText("aéxy")) << "the fourth character is refused";
  EXPECT_EQ(field->stringValue(), "aéx");
  EXPECT_TRUE(field->isEditing()) << "typing focuses the field";
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"change:a", "change:aé", "change:aéx"}));

  delegate->calls.clear();
  delegate->consume = {"moveDown:"};
  EXPECT_TRUE(field->doCommand("moveDown:"));
  // False means only that the delegate did not consume the command; the field still removes the x
  // itself.
  EXPECT_FALSE(field->doCommand("deleteBackward:"));
  EXPECT_EQ(field->stringValue(), "aé");
  EXPECT_TRUE(window->makeFirstResponder(nullptr));
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"moveDown:", "deleteBackward:", "change:aé", "end"}));

  // Focus was given up above, so this click alone restores it: (20, 20) falls within the field's
  // 10 to 110 by 10 to 32.
  KwApplication::shared().click({20, 20});
  EXPECT_EQ(window->firstResponder(), field) << "a click into the field focuses it";
}

TEST(ToolkitTest, FontsByControlSize) {
  EXPECT_EQ(KwFont::systemFontSize(ControlSize::mini), 9);
  EXPECT_EQ(KwFont::systemFontSize(ControlSize::small), 11);
  EXPECT_EQ(KwFont::systemFontSize(ControlSize::regular), 13);
  EXPECT_EQ(KwFont::systemFontSize(ControlSize::large), 15);
}

TEST(ToolkitTest, ModifiersWrapOutwardsAndKeysStayOutermost) {
  int taps = 0;
  // Each modifier wraps the node before it, so the last one applied prints first; the key was set
  // on the text yet shows on the tap node.
  Node row = Node::textNode(Text::verbatim("Displays"))
                 .keyed("d")
                 .padding({4, 10, 4, 10})
                 .frameMaxWidth(190, Alignment::leading)
                 .onTapGesture(1, [&] { ++taps; });
  Node list = Node::stack(Node::Kind::vstack, Alignment::leading, 0, {std::move(row)});
  EXPECT_EQ(list.describe(),
            "VStack(alignment: leading, spacing: 0)\n"
            "  onTapGesture(key: d, count: 1)\n"
            "    frame(maxWidth: 190, alignment: leading)\n"
            "      padding(top: 4, leading: 10, bottom: 4, trailing: 10)\n"
            "        Text(\"Displays\")\n");
  // The handler holds the counter by reference, so the counter must outlive any tap.
  list.first(Node::Kind::onTap)->tap();
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace platform::ui
