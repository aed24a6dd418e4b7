// Ovalith's fixed identifiers: parameter indices and popup choices (host/ParamIndex.h, shared
// with the command) and the declared version. Indices and disk ids never change: saved
// projects depend on them.
#pragma once

#include "host/AE_Effect.h"
#include "host/ParamIndex.h"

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
