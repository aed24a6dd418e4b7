// The float core as the render's float loop and the tests call it.
#include "effect/Blend.h"

#include "effect/ShadePixel.h"

void Blend_Float(void* refcon, A_long x, A_long y, const PF_PixelFloat* in, PF_PixelFloat* out) {
  shade::ShadePixel<false>(static_cast<const VignetteInfo*>(refcon), x, y, in, nullptr, out);
}
