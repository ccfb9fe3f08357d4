/*
 * Plain size and rectangle values, zero by default; equality compares every field exactly, without
 * a rounding tolerance.
 */
#pragma once
// Window geometry, in points.

namespace vlt::platform {

struct NSSize {
  double width = 0;
  double height = 0;
  bool operator==(const NSSize&) const = default;
};

struct NSRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  NSSize size() const { return {width, height}; }
  bool operator==(const NSRect&) const = default;
};

}  // namespace vlt::platform
