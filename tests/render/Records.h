// Parameters for building a VignetteInfo in a test as a host hands them over: a PF_InData
// whose pow is the C library's (or a test's own), full-resolution square pixels, and the 48
// parameter records, all zero until set.
#pragma once

#include <cmath>

#include "effect/Ovalith.h"
#include "host/AE_Effect.h"

inline double LibraryPow(double x, double y) { return std::pow(x, y); }

struct Params {
  PF_UtilCallbacks utils{};
  PF_InData in_data{};
  PF_ParamDef defs[PARAM_COUNT]{};
  PF_ParamDef* ptrs[PARAM_COUNT]{};
  Params() {
    in_data.utils = &utils;
    utils.ansi.pow = LibraryPow;
    in_data.downsample_x = in_data.downsample_y = in_data.pixel_aspect_ratio = {1, 1};
    for (int i = 0; i < PARAM_COUNT; ++i) ptrs[i] = &defs[i];
  }
  void Set(int i, double v) { defs[i].u.fs_d.value = v; }
};
