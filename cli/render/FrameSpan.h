// The frames a render covers, against the frames its input holds: a sequence's range found
// from its files on disk, and the warnings for what a selection or a key names beyond the
// frames rendered.
//
// One rule for clips and sequences alike: the frames a selection (--frames, --start and
// --duration) names past the ends of IN are left out, the frames IN holds are rendered, and a
// warning names them; a selection that holds none of IN's frames is refused (UsageError). A
// sequence's ends are its first and last files on disk; a file missing between them is a
// missing frame, not an end.
#pragma once

#include <string>
#include <vector>

#include "cli/files/FramePattern.h"
#include "cli/module/Animation.h"

namespace ovalith {

// Frame numbers FIRST to LAST, empty while LAST < FIRST.
struct FrameSpan {
  long long first = 0, last = -1;
  bool Empty() const { return last < first; }
  long long Count() const { return Empty() ? 0 : last - first + 1; }
  void Add(long long frame);
};

// "frame 12" or "frames 240-249".
std::string FramesText(const FrameSpan& span);

// The frame numbers of PATTERN's files on disk, ascending; none for a path without a frame
// field. A name counts only as the pattern writes it (its zero padding), so that shot.%d.exr
// and shot.####.exr never take each other's files.
std::vector<long long> FramesOnDisk(const FramePattern& pattern);

// The frames of the sequence IN to render: REQUESTED (--frames as given; empty for every file
// on disk) with its ends trimmed to the files there, with a warning on stderr when trimmed.
// RunError when no file matches IN; UsageError when none lies in REQUESTED.
FrameRange SequenceRange(const std::string& in, const std::string& requested);

// ANIMATION's keys (times resolved) that lie outside RENDERED, as "origin@400, width@300" (at
// most a few named, then "and N more"); empty when none does.
std::string KeysOutside(const Animation& animation, const FrameSpan& rendered);

// The warning for those keys, when RENDERED covers more than one frame (a single frame picked
// from a shot is taken among its keys on purpose).
void WarnOfKeysOutside(const Animation& animation, const FrameSpan& rendered);

// "ovalith: warning: TEXT" on stderr.
void Warn(const std::string& text);

}  // namespace ovalith
