/*
 * Builds trees of view nodes by value, searches them and prints them as indented text. Factory
 * functions make the inner nodes; each modifier consumes the node it is called on and returns a
 * new one that holds it as its only child, so the modifier applied last becomes the root.
 * Searching and printing both visit a node before its children, in child order. Text output shows
 * only the fields that matter for a node's kind.
 */
#include "platform/ui/Declarative.h"

#include <charconv>

namespace platform::ui {

namespace {

// Gives the shortest form that reads back as the same double, whatever the locale: 8.0 prints as
// "8" and 0.5 as "0.5". That form fits into 32 characters.
std::string number(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

const char* alignmentName(Alignment a) {
  switch (a) {
    case Alignment::leading: return "leading";
    case Alignment::center: return "center";
    case Alignment::trailing: return "trailing";
    case Alignment::top: return "top";
    case Alignment::bottom: return "bottom";
  }
  // Reached only for a value outside the enumeration. With no default in the switch, a compiler
  // can warn when a new alignment isn't handled.
  return "?";
}

std::string textDescription(const Text& text) {
  if (text.kind() == Text::Kind::Localized) return "localized \"" + text.string() + "\"";
  return "\"" + text.string() + "\"";
}

// Lists the parts shown in parentheses, the key first. An unset optional is left out, so it can be
// told from a zero: a centred vstack with key "a" and spacing 8 gives "key: a, alignment: center,
// spacing: 8", and without spacing the last part is missing.
std::string properties(const Node& n) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (n.key) add("key: " + *n.key);
  switch (n.kind) {
    case Node::Kind::vstack:
    case Node::Kind::hstack:
    case Node::Kind::zstack:
      add(std::string("alignment: ") + alignmentName(n.alignment));
      if (n.spacing) add("spacing: " + number(*n.spacing));
      break;
    case Node::Kind::text:
    case Node::Kind::label: add(textDescription(n.text)); break;
    case Node::Kind::icon:
      if (n.icon && n.icon->isIcon) add(n.icon->isIcon->description());
      break;
    case Node::Kind::padding:
      add("top: " + number(n.insets.top) + ", leading: " + number(n.insets.leading) +
          ", bottom: " + number(n.insets.bottom) + ", trailing: " + number(n.insets.trailing));
      break;
    case Node::Kind::frame:
      if (n.width) add("width: " + number(*n.width));
      if (n.height) add("height: " + number(*n.height));
      if (n.maxWidth) add("maxWidth: " + number(*n.maxWidth));
      add(std::string("alignment: ") + alignmentName(n.alignment));
      break;
    case Node::Kind::font: add("size: " + number(n.font.pointSize)); break;
    case Node::Kind::foreground: add(n.style); break;
    case Node::Kind::onTap: add("count: " + std::to_string(n.tapCount)); break;
    case Node::Kind::accessibility:
      if (n.accessibility.role) add("role: " + *n.accessibility.role);
      if (n.accessibility.label) add("label: \"" + *n.accessibility.label + "\"");
      // Three states are kept apart: not set prints nothing, while an explicit false prints
      // "hidden: false".
      if (n.accessibility.hidden) add(std::string("hidden: ") + (*n.accessibility.hidden ? "true" : "false"));
      for (const auto& t : n.accessibility.addedTraits) add("trait: " + t);
      // Only the presence of the action is shown.
      if (n.accessibility.defaultAction) add("defaultAction");
      break;
    // Dividers, platform views and hover nodes have no more to show than their key.
    default: break;
  }
  return out;
}

// Writes one line for the node and then its children two spaces deeper. Parentheses appear only
// when there is something to put in them, so a divider without a key prints as plain "Divider".
void describeInto(const Node& n, int depth, std::string& out) {
  out += std::string(depth * 2, ' ') + name(n.kind);
  auto props = properties(n);
  if (!props.empty()) out += "(" + props + ")";
  out += "\n";
  for (const auto& c : n.children) describeInto(c, depth + 1, out);
}

// Adds matches in the order of the printed tree. The pointers lead into the tree itself and hold
// only as long as its nodes stay where they are.
void collect(const Node& n, const std::function<bool(const Node&)>& pred, std::vector<const Node*>& out) {
  if (pred(n)) out.push_back(&n);
  for (const auto& c : n.children) collect(c, pred, out);
}

}  // namespace

// These names are part of what describe() prints, so changing one changes that output. Views begin
// with a capital and modifiers with a small letter.
const char* name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::vstack: return "VStack";
    case Node::Kind::hstack: return "HStack";
    case Node::Kind::zstack: return "ZStack";
    case Node::Kind::text: return "Text";
    case Node::Kind::label: return "Label";
    case Node::Kind::divider: return "Divider";
    case Node::Kind::icon: return "Icon";
    case Node::Kind::platformView: return "PlatformView";
    case Node::Kind::padding: return "padding";
    case Node::Kind::frame: return "frame";
    case Node::Kind::font: return "font";
    case Node::Kind::foreground: return "foregroundStyle";
    case Node::Kind::onHover: return "onHover";
    case Node::Kind::onTap: return "onTapGesture";
    case Node::Kind::accessibility: return "accessibility";
  }
  return "?";
}

Node Node::textNode(Text text) {
  Node n;
  n.kind = Kind::text;
  n.text = std::move(text);
  return n;
}

Node Node::stack(Kind kind, Alignment alignment, std::optional<double> spacing, std::vector<Node> children) {
  Node n;
  n.kind = kind;
  n.alignment = alignment;
  n.spacing = spacing;
  n.children = std::move(children);
  return n;
}

// The title is kept in the node's own text and the icon is the only child. A search for Kind::text
// therefore doesn't find a label's title.
Node Node::label(Text title, Node icon) {
  Node n;
  n.kind = Kind::label;
  n.text = std::move(title);
  n.children.push_back(std::move(icon));
  return n;
}

Node Node::dividerNode() {
  Node n;
  n.kind = Kind::divider;
  return n;
}

Node Node::iconNode(IconView view) {
  Node n;
  n.kind = Kind::icon;
  n.icon = std::move(view);
  return n;
}

// The node shares ownership of the view and keeps it alive.
Node Node::platformViewNode(std::shared_ptr<KwView> view) {
  Node n;
  n.kind = Kind::platformView;
  n.view = std::move(view);
  return n;
}

// The base of all modifiers: moves this node into a new one of the given kind. The node it is
// called on is left moved-from and must not be used as a tree afterwards.
Node Node::wrap(Kind kind) && {
  Node outer;
  outer.kind = kind;
  // The key names the element of a keyed list, so it stays on the outermost node.
  outer.key = std::move(key);
  // A moved-from optional still holds a value, so without the reset the inner node would keep a
  // key with unspecified text.
  key.reset();
  outer.children.push_back(std::move(*this));
  return outer;
}

// Sets the key in place and adds no layer. As wrap() carries the key outwards, it ends up on the
// root whether this is called before or after the modifiers.
Node Node::keyed(std::string k) && {
  key = std::move(k);
  return std::move(*this);
}

// The fields are set on the new outer node, after the wrap. A text with padding and then a frame
// becomes frame, padding, text from the outside in; the other order swaps the two layers.
Node Node::padding(EdgeInsets i) && {
  Node n = std::move(*this).wrap(Kind::padding);
  n.insets = i;
  return n;
}

Node Node::frame(std::optional<double> w, std::optional<double> h, Alignment a) && {
  Node n = std::move(*this).wrap(Kind::frame);
  n.width = w;
  n.height = h;
  n.alignment = a;
  return n;
}

// Makes the same kind of node as frame(), with only the maximum width set. Calling both doesn't
// merge them but gives two nested frames.
Node Node::frameMaxWidth(double m, Alignment a) && {
  Node n = std::move(*this).wrap(Kind::frame);
  n.maxWidth = m;
  n.alignment = a;
  return n;
}

Node Node::fontModifier(KwFont f) && {
  Node n = std::move(*this).wrap(Kind::font);
  n.font = f;
  return n;
}

Node Node::foregroundStyle(std::string s) && {
  Node n = std::move(*this).wrap(Kind::foreground);
  n.style = std::move(s);
  return n;
}

Node Node::onHover(std::function<void(bool)> handler) && {
  Node n = std::move(*this).wrap(Kind::onHover);
  n.hover = std::move(handler);
  return n;
}

Node Node::onTapGesture(int count, std::function<void()> handler) && {
  Node n = std::move(*this).wrap(Kind::onTap);
  n.tapCount = count;
  n.tap = std::move(handler);
  return n;
}

// A second call adds another layer and leaves the values of the first as they are.
Node Node::accessibilityModifier(Accessibility a) && {
  Node n = std::move(*this).wrap(Kind::accessibility);
  n.accessibility = std::move(a);
  return n;
}

// The node itself is tested too and comes first if it matches. The result points into this tree,
// so the tree must outlive it.
std::vector<const Node*> Node::findAll(const std::function<bool(const Node&)>& pred) const {
  std::vector<const Node*> out;
  collect(*this, pred, out);
  return out;
}

// Collects all matches and takes the first, so the predicate runs on every node even after a
// match. Null when nothing matches.
const Node* Node::find(const std::function<bool(const Node&)>& pred) const {
  auto all = findAll(pred);
  return all.empty() ? nullptr : all.front();
}

// May return this very node: on a bare text, first(Kind::text) is the text itself; on a padded one
// it is the child.
const Node* Node::first(Kind k) const {
  return find([k](const Node& n) { return n.kind == k; });
}

// Every line ends with a line break, the last one included, which an exact comparison has to allow
// for.
std::string Node::describe() const {
  std::string out;
  describeInto(*this, 0, out);
  return out;
}

}  // namespace platform::ui
