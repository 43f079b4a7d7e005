#pragma once
// Presentation-time grid of the output pin: places each frame's time stamp on a grid of fixed
// frame durations counted from the previous frame's time stamp. A plain function without state,
// called on the pin's streaming thread once per encoded frame. Times are REFERENCE_TIME values
// (100-ns units) of the graph's reference clock.

#include <cstdint>

// The presentation time of a frame taken at `now`, after a frame stamped `lastPts`, on a grid of
// `duration` units. Open loop rounds to the nearest grid point (a remainder above half a
// duration goes up); vsync-aligned pacing always takes the grid point after `now`. The result is
// always later than lastPts: a grid point at or before it (a clock that stands or went back)
// becomes lastPts + duration. A duration of 0 or below places the frame at now.
int64_t NextPresentationTime(int64_t lastPts, int64_t now, int64_t duration, bool openLoop);
