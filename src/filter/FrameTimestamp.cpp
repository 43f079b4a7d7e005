// Presentation-time grid (see FrameTimestamp.h).

#include "filter/FrameTimestamp.h"

int64_t NextPresentationTime(int64_t lastPts, int64_t now, int64_t duration, bool openLoop)
{
    if (duration <= 0) {
        // No grid to place the frame on; the stream time is the best answer.
        return now;
    }
    const int64_t delta = now - lastPts;
    const int64_t k = delta / duration;
    const int64_t rem = delta % duration;
    int64_t pts = lastPts + k * duration;
    if (openLoop) {
        if (rem > duration / 2) {
            pts += duration;
        }
    } else {
        pts += duration;
    }
    // A stamp is never at or before the last one: a clock read coarser than the pacing (two
    // frames on one clock reading after the stamps ran a grid point ahead) moves it one on.
    if (pts <= lastPts) {
        pts = lastPts + duration;
    }
    return pts;
}
