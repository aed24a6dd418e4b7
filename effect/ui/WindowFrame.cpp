/*
 * Turns the window, feather, angle and pixel aspect parameters into plain geometry, keeping no
 * state between calls. The window edges come first, and the feather edges are then measured inward
 * from them.
 */
#include "effect/ui/WindowFrame.h"

#include "effect/Ovalith.h"
#include "utils/UI_methods.h"

void FixedFrameFromParams(const PF_InData* in_data, PF_ParamDef* params[],
                          PF_FixedRect* window_frame, PF_FixedRect* feather_frame) {
  const PF_FixedPoint origin = {params[PARAM_ORIGIN]->u.td.x_value,
                                params[PARAM_ORIGIN]->u.td.y_value};
  const double width = params[PARAM_WIDTH]->u.fs_d.value;
  const double height = params[PARAM_HEIGHT]->u.fs_d.value;
  const double feather = params[PARAM_FEATHER]->u.fs_d.value;

  // Square-pixel units to layer pixels.
  const float c = static_cast<float>(in_data->pixel_aspect_ratio.den) /
                  static_cast<float>(in_data->pixel_aspect_ratio.num);

  const PF_Fixed hw = FLOAT2FIX(width * 0.5);
  // Still in 16.16 units: Width 200 at pixel aspect 2/1 gives 100 * 65536 * 0.5, or 50 layer
  // pixels.
  const float half_across = static_cast<float>(hw) * c;
  // A float holds 24 significant bits, so left and right lose their finest fraction bits beyond
  // 256 pixels; top and bottom stay in integers.
  window_frame->left = TruncToLong(static_cast<float>(origin.x) - half_across);
  window_frame->right = TruncToLong(half_across + static_cast<float>(origin.x));
  const PF_Fixed hh = FLOAT2FIX(height * 0.5);
  window_frame->top = SubSat(origin.y, hh);
  window_frame->bottom = AddSat(origin.y, hh);

  // Dividing the feather by this keeps the window's proportions: 200 x 100 with feather 10 is
  // inset 10 across and 5 down.
  const double aspect = height != 0 ? width / height : 0.0;
  const PF_Fixed hx = FLOAT2FIX(feather * static_cast<double>(c));
  // Feather / aspect has no value when aspect is 0 (Width or Height 0); the vertical inset
  // is then 0, so the feather frame keeps the window's top and bottom.
  const PF_Fixed vy = aspect != 0 ? FLOAT2FIX(feather / aspect) : 0;
  feather_frame->left = AddSat(window_frame->left, hx);
  feather_frame->right = SubSat(window_frame->right, hx);
  feather_frame->top = AddSat(window_frame->top, vy);
  feather_frame->bottom = SubSat(window_frame->bottom, vy);
}

float AngleRadians(PF_ParamDef* params[]) {
  // Scaling in double leaves a single rounding to float, at the end.
  return static_cast<float>(static_cast<double>(params[PARAM_ANGLE]->u.ad.value) * (1.0 / 65536) *
                            kRadiansPerDegree);
}

float PixelAspect(const PF_InData* in_data) {
  return static_cast<float>(in_data->pixel_aspect_ratio.num) /
         static_cast<float>(in_data->pixel_aspect_ratio.den);
}
