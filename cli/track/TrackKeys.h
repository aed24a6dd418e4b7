// A track written as keys: the one place where a tracked path becomes the window's keys, so that
// every command that tracks (track, render --follow) keys the same way.
#pragma once

#include "cli/module/Animation.h"
#include "cli/track/Track.h"

namespace ovalith::track {

// Replaces the origin's keys of A with one linear key per frame of PATH (layer pixels). With
// SCALE, width and height get a key on each of those frames too: their value on the path's
// first frame times the tracked box's scale, for a WIDTH x HEIGHT layer.
void TrackKeysToPreset(Animation& a, const std::vector<Position>& path, bool scale, int width,
                       int height);

}  // namespace ovalith::track
