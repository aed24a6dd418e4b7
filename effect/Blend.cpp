// Placeholder until the per-pixel path is implemented: copies the input.
#include "Blend.h"

double alphaFunct(const VignetteInfo*, double t) { return t; }
float WindowWeight(const VignetteInfo*, A_long, A_long) { return 1.0f; }
void Blend_Float(void*, A_long, A_long, const PF_PixelFloat* in, PF_PixelFloat* out) { *out = *in; }
PF_Err Blend_8(void*, A_long, A_long, PF_Pixel* in, PF_Pixel* out) {
  *out = *in;
  return PF_Err_NONE;
}
PF_Err Blend_16(void*, A_long, A_long, PF_Pixel16* in, PF_Pixel16* out) {
  *out = *in;
  return PF_Err_NONE;
}
PF_Err Blend_BGRA_4444_8u(void*, A_long, A_long, PF_Pixel* in, PF_Pixel* out) {
  *out = *in;
  return PF_Err_NONE;
}
