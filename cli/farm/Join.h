// The last task of a clip on the farm: the segments, each rendered from a range of the clip's
// frames, joined into OUT by stream copy.
#pragma once

#include "cli/farm/Job.h"

namespace ovalith::farm {

// Every segment's packets go into OUT, in order, each shifted by its segment's place in the
// clip, so the timestamps run on as a single-machine render's would (the source's own times,
// or from 0 when the job selected --frames). The audio, subtitles and other streams the
// render carried ride in the segments over the same ranges, so they come along whole; the
// container's and the streams' tags come from the first segment, which has them from IN.
// OUT appears complete or not at all; the segments are removed afterwards. RunError when a
// segment is missing or does not match the others.
void JoinSegments(const Job& job);

}  // namespace ovalith::farm
