// The bytes the frames of one render may hold at once, sequences and clips alike. A sequence
// reckons each frame from its file's header as the frame comes; a clip sizes its threads and
// queues once from the frame's formats. Either way a frame larger than the whole budget still
// renders, alone.
#pragma once

namespace ovalith {

inline constexpr double kFrameBudget = 1024.0 * 1024 * 1024;

}  // namespace ovalith
