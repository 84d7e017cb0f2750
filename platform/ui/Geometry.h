#pragma once
// Points, sizes and rectangles of the windowing toolkit, in points.
//
// Screen and window coordinates grow rightwards and upwards: a screen's origin is its
// lower-left corner, a window's content origin is its lower-left corner, and a view's
// frame is given in its superview's coordinates with the same orientation. Value types.

#include <algorithm>
#include <string>

namespace platform::ui {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double width() const { return size.width; }
  double height() const { return size.height; }

  // Half-open, as the toolkit tests a click: the lower and left edges are inside, the
  // upper and right edges are not. An empty rectangle contains nothing.
  bool contains(Point p) const {
    return size.width > 0 && size.height > 0 && p.x >= minX() && p.x < maxX() && p.y >= minY() &&
           p.y < maxY();
  }
  Rect offsetBy(double dx, double dy) const {
    return Rect(origin.x + dx, origin.y + dy, size.width, size.height);
  }

  bool operator==(const Rect&) const = default;
};

// "(x, y, width, height)" with the shortest exact decimals.
std::string describe(const Rect& rect);
std::string describe(const Point& point);

}  // namespace platform::ui
