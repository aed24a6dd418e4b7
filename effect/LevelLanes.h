// An integer pixel that the level tables do not settle, its three channels side by side in
// the lanes of PowLanes.h, on processors with AVX2 (the record's levelLanes).
//
// Why the levels are the same: the steps are GradePixel's (ShadePixel.h) for the weight the
// mask gives, each channel's lane running the same float and double operations in the same
// order, the fast pow's bounds tested as ApplySet tests them; a channel the bounds do not
// settle is graded by ApplySet itself, and saturation runs through ApplySaturation itself.
// Mix, the clamps and the conversion to levels are FinishPixel's and FromFloat's steps.
#pragma once

#include "effect/VignetteInfo.h"
#include "effect/WindowMask.h"
#include "host/AE_Effect.h"

namespace lanes {

// Red, green and blue output levels of a pixel whose input levels `in` are all below
// info->levelCount, grading on with Mix above 0, with its weight w. Only where
// info->levelLanes (which FillLevelTables sets where lanes::Available()).
void ShadeLevels(const VignetteInfo* info, float w, const unsigned in[3], A_u_char out[3]);
void ShadeLevels(const VignetteInfo* info, float w, const unsigned in[3], A_u_short out[3]);

}  // namespace lanes
