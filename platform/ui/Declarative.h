#pragma once
// Declarative views as an inspectable node tree. A view's body is a `Node`: a stack, a
// text, a label with an icon, a divider, a wrapped platform view, or a modifier that
// wraps one child (padding, frame, font, foreground style, hover and tap handlers,
// accessibility). Modifiers wrap in the order they are applied, so the tree reads from
// the outermost modifier inwards, as the framework applies them. Keyed children (the
// rows of a list repeated over identifiable values) carry their `key`.
//
// A hosting view (`KwHostingView`) is a toolkit view whose content is a declarative
// root: `body()` builds the root's tree afresh for the hosting view's environment at
// each call, so a test reads what the framework would draw after the latest change of
// the state the root observes. Handlers in the tree run the view's own code (hover,
// click, accessibility default action), as the framework delivers those events.
//
// `describe()` prints a tree as indented lines, one node per line. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/IconView.h"
#include "platform/ui/KwSearchField.h"
#include "platform/ui/KwView.h"
#include "platform/ui/View.h"

namespace platform::ui {

enum class Alignment { leading, center, trailing, top, bottom };

// A two-way binding of a value that a declarative view reads and writes but does not
// own.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};

// What the framework passes down to the views of a window.
struct Environment {
  SidebarRowSize sidebarRowSize = SidebarRowSize::medium;
  ControlSize controlSize = ControlSize::regular;
};

struct Node {
  enum class Kind {
    vstack,
    hstack,
    zstack,  // an overlay stack, back to front
    text,    // `text`
    label,   // `text` with the icon child
    divider,
    icon,  // `icon`
    platformView,
    padding,     // `insets`
    frame,       // `width`, `height`, `maxWidth`, `alignment`
    font,        // `font`
    foreground,  // `style`: a named colour or style ("primary", "white", "tertiary")
    onHover,     // `hover`
    onTap,       // `tap`, `tapCount`
    accessibility,
  };

  struct Accessibility {
    std::optional<std::string> role;  // "menuItem"
    std::optional<std::string> label;
    std::optional<bool> hidden;
    std::vector<std::string> addedTraits;  // "isSelected"
    std::function<void()> defaultAction;
  };

  Kind kind = Kind::vstack;
  std::optional<std::string> key;
  Text text;
  Alignment alignment = Alignment::center;
  std::optional<double> spacing;
  EdgeInsets insets;
  std::optional<double> width, height, maxWidth;
  KwFont font;
  std::string style;
  std::function<void(bool)> hover;
  std::function<void()> tap;
  int tapCount = 1;
  Accessibility accessibility;
  std::optional<IconView> icon;
  std::shared_ptr<KwView> view;
  std::vector<Node> children;

  // Leaves and stacks.
  static Node textNode(Text text);
  static Node stack(Kind kind, Alignment alignment, std::optional<double> spacing,
                    std::vector<Node> children);
  static Node label(Text title, Node icon);
  static Node dividerNode();
  static Node iconNode(IconView view);
  static Node platformViewNode(std::shared_ptr<KwView> view);

  // Modifiers: each answers a node that wraps this one.
  Node keyed(std::string key) &&;
  Node padding(EdgeInsets insets) &&;
  Node frame(std::optional<double> width, std::optional<double> height,
             Alignment alignment = Alignment::center) &&;
  Node frameMaxWidth(double maxWidth, Alignment alignment) &&;
  Node fontModifier(KwFont font) &&;
  Node foregroundStyle(std::string style) &&;
  Node onHover(std::function<void(bool)> handler) &&;
  Node onTapGesture(int count, std::function<void()> handler) &&;
  Node accessibilityModifier(Accessibility a) &&;

  // Every node of the tree, depth first, that satisfies `pred`.
  std::vector<const Node *> findAll(const std::function<bool(const Node &)> &pred) const;
  const Node *find(const std::function<bool(const Node &)> &pred) const;
  // The first node of `kind` inside (this one included).
  const Node *first(Kind kind) const;

  std::string describe() const;

 private:
  Node wrap(Kind kind) &&;
};

const char *name(Node::Kind kind);

class KwHostingView : public KwView {
 public:
  using Root = std::function<Node(const Environment &)>;
  explicit KwHostingView(Root root, Rect frame = {}) : KwView(frame), root_(std::move(root)) {}

  Environment environment;
  Node body() const { return root_ ? root_(environment) : Node{}; }

 private:
  Root root_;
};

}  // namespace platform::ui
