// The per-frame shading record. Built once per render from the parameters and the host's
// scale factors, before any pixel is shaded; afterwards only read, by any number of threads.
#pragma once

#include "host/AE_Effect.h"

struct FrameWeights;

struct VignetteInfo {
  float toWindow[3][3];  // buffer pixel (x, y, 1) -> window axes (u, v, 1), row-major
  float halfWidth;
  float halfHeight;
  float scaleX;  // ellipse: 1/halfWidth^2; rectangle: 1/feather
  float scaleY;  // ellipse: 1/halfHeight^2; rectangle: 1/featherY
  float outerAB;
  float innerHalfWidth;
  float innerHalfHeight;
  float innerAB;
  float innerA2;
  float innerB2;
  float innerInvA2;
  float innerInvB2;
  float outerA2;
  float outerB2;
  float aspect;
  float feather;   // clamped to halfWidth - 1 when it reaches halfWidth (or is NaN)
  float featherY;  // rectangle: feather / aspect; ellipse: 0
  float inSaturation;
  float outSaturation;
  bool isEllipse;
  bool invert;
  A_long falloff;
  A_long colorModel;
  float mix;
  bool clampOutWhite;
  bool clampOutBlack;
  bool clampInBlack;
  // Groups of four: common, red, green, blue. The common value is already folded into the
  // channel slots; per-pixel code reads only those.
  float inOffset[4];
  float inInvGamma[4];
  float inGain[4];
  float outOffset[4];
  float outInvGamma[4];
  float outGain[4];
  PF_InData* inData;  // the render call's record: the host's pow is reached through it
  // Derived: every channel set of both corrections is the identity and both saturations are
  // 1, so no pixel's colour depends on its window weight and the mask need not be computed.
  bool colorIsIdentity;

  // Derived by BuildVignetteInfo, so that the pixel code branches on flags only. Sides are
  // indexed 0 outside (w = 0) and 1 inside (w = 1); channels 1 red, 2 green, 3 blue, as above.
  bool grade;                  // colour model 1 or 2, and colorIsIdentity off
  bool channelIdentity[2][4];  // that side's set of the channel is exactly (0, 1, 1)
  bool bandIdentity[4];        // both sides' sets of the channel are
  bool saturate[2];            // that side's saturation is not exactly 1
  bool bandSaturate;           // either side's is not

  // The fast path, set by EnableFastPath and FillLevelTables (LevelTables.h); zero leaves
  // every power to the pow functions themselves.
  bool fastPow;     // the host's pow agreed with exactpow's bounds on the probes
  bool fastCurves;  // the C library's pow did, for the falloff curves
  bool powOne;      // the host's pow gave pow(x, 1) = x on the probes (exactpow::PowOneIsX)
  // The host's pow, and the C library's, within exactpow's close bounds on the probes
  // (exactpow::PowAgreesClosely): the lanes then test the close bounds (PowLanes.h).
  bool closePow, closeCurves;
  bool powZero;  // the host's pow gave pow(+0, y) = +0 for y > 0 (exactpow::PowZeroIsZero)
  // Channels 1 to 3: powOne, and the inside or the outside set grades with an exponent of
  // exactly 1, so that the lanes look for exponents of 1 (an identity set's lanes keep their
  // value anyway; in the band a blend of other exponents may still round to 1, and its power
  // is then evaluated as any other).
  bool unitExponent[4];
  // Integer frames, levelCount entries each (0: no tables). levels: the graded value of each
  // input level for a side and channel whose set is not the identity, or null. outLevels: the
  // output level of each input level for a side that does not saturate (grading, Mix and
  // clamps), or null. plainLevels: the output level of each input level where nothing is
  // graded (grading off, or Mix 0), or null.
  A_long levelCount;
  const float* levels[2][4];
  const A_u_short* outLevels[2][4];
  const A_u_short* plainLevels;
  bool copyLevels;  // plainLevels gives every level back unchanged
  // Grading on with Mix above 0, fastPow, tables made, and the processor shades the pixels the
  // tables do not settle with their channels side by side (LevelLanes.h).
  bool levelLanes;
  // Integer frames: the weights of the frame's first pass (WeightPass.h), or null.
  const FrameWeights* weights;
};

// Fills *info (zero-filled first) from the call's records. params holds PARAM_COUNT entries.
// No value is rejected: sizes of 0 and zero scale numerators become infinities and NaNs here,
// which the per-pixel code handles.
void BuildVignetteInfo(PF_InData* in_data, PF_ParamDef* const params[], VignetteInfo* info);

// Checks the host's pow (through info->inData) and the C library's against the fast bounds
// (ExactPow.h) and sets fastPow and fastCurves. Call after BuildVignetteInfo, before any pixel.
void EnableFastPath(VignetteInfo* info);
