// Ovalith's fixed identifiers: parameter indices (where each value sits in the params array of
// every call), popup choices, and the declared version. Indices and disk ids never change:
// saved projects depend on them.
#pragma once

#include "host/AE_Effect.h"

enum ParamIndex : A_long {
  PARAM_INPUT = 0,
  PARAM_WINDOW_TYPE,
  PARAM_WINDOW_GROUP_START,
  PARAM_ORIGIN,
  PARAM_WIDTH,
  PARAM_HEIGHT,
  PARAM_ANGLE,
  PARAM_FEATHER,
  PARAM_FALLOFF,
  PARAM_INVERT,
  PARAM_WINDOW_GROUP_END,
  PARAM_IN_OFFSET,
  PARAM_IN_GAMMA,
  PARAM_IN_GAIN,
  PARAM_IN_SATURATION,
  PARAM_IN_RGB_GROUP_START,
  PARAM_IN_RED_OFFSET,
  PARAM_IN_RED_GAMMA,
  PARAM_IN_RED_GAIN,
  PARAM_IN_GREEN_OFFSET,
  PARAM_IN_GREEN_GAMMA,
  PARAM_IN_GREEN_GAIN,
  PARAM_IN_BLUE_OFFSET,
  PARAM_IN_BLUE_GAMMA,
  PARAM_IN_BLUE_GAIN,
  PARAM_IN_RGB_GROUP_END,
  PARAM_OUT_GROUP_START,
  PARAM_OUT_OFFSET,
  PARAM_OUT_GAMMA,
  PARAM_OUT_GAIN,
  PARAM_OUT_SATURATION,
  PARAM_OUT_GROUP_END,
  PARAM_OUT_RGB_GROUP_START,
  PARAM_OUT_RED_OFFSET,
  PARAM_OUT_RED_GAMMA,
  PARAM_OUT_RED_GAIN,
  PARAM_OUT_GREEN_OFFSET,
  PARAM_OUT_GREEN_GAMMA,
  PARAM_OUT_GREEN_GAIN,
  PARAM_OUT_BLUE_OFFSET,
  PARAM_OUT_BLUE_GAMMA,
  PARAM_OUT_BLUE_GAIN,
  PARAM_OUT_RGB_GROUP_END,
  PARAM_CLAMP_OUT_BLACK,
  PARAM_CLAMP_OUT_WHITE,
  PARAM_CLAMP_IN_BLACK,
  PARAM_MIX,
  PARAM_COLOR_MODEL,
  PARAM_COUNT
};
static_assert(PARAM_COLOR_MODEL == 47 && PARAM_COUNT == 48, "parameter indices are fixed");

// Popup choices count from 1.
enum : A_long { WINDOW_ELLIPSE = 1, WINDOW_RECTANGLE = 2 };
enum : A_long {
  FALLOFF_LINEAR = 1,
  FALLOFF_QUADRATIC,
  FALLOFF_CUBIC,
  FALLOFF_GAMMA_2_2,
  FALLOFF_GAUSSIAN,
  FALLOFF_EXPONENTIAL
};
enum : A_long { COLOR_MODEL_LEGACY = 1, COLOR_MODEL_CDL = 2 };

// Degrees to radians: the double nearest pi / 180. Angles are turned with this constant in
// the render and in the on-screen controls alike, so both place the window the same way.
constexpr double kRadiansPerDegree = 0.017453292519943295;

constexpr A_long MAJOR_VERSION = 1;
constexpr A_long MINOR_VERSION = 2;
constexpr A_long BUG_VERSION = 0;
constexpr A_long STAGE_VERSION = PF_Stage_DEVELOP;
constexpr A_long BUILD_VERSION = 1;
constexpr A_u_long OVALITH_VERSION =
    PF_VERSION(MAJOR_VERSION, MINOR_VERSION, BUG_VERSION, STAGE_VERSION, BUILD_VERSION);
static_assert(OVALITH_VERSION == 0x90001, "packed version");
