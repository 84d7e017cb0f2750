/*
 * Writes points and rectangles as text, each coordinate through one formatter that ignores the
 * locale.
 */
#include "platform/ui/Geometry.h"

#include <charconv>

namespace platform::ui {

namespace {

std::string number(double value) {
  // The shortest round-trip form of a double takes at most 24 characters, so 32 suffice.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string describe(const Point& p) { return "(" + number(p.x) + ", " + number(p.y) + ")"; }

std::string describe(const Rect& r) {
  return "(" + number(r.minX()) + ", " + number(r.minY()) + ", " + number(r.width()) + ", " +
         number(r.height()) + ")";
}

}  // namespace platform::ui
