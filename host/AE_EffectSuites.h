// Host suites the effect acquires through SPBasicSuite, all in version 1, with the names under
// which a host serves them.
#pragma once

#include "host/AE_Drawbot.h"
#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"

#define kPFANSISuite "PF ANSI Suite"
#define kPFPixelFormatSuite "PF Pixel Format Suite"
#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate16Suite "PF iterate16 Suite"
#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUIOverlayThemeSuite "PF Effect Custom UI Overlay Theme Suite"
constexpr A_long kPFSuiteVersion1 = 1;

struct PF_ANSICallbacksSuite1 {
  PF_FpLong (*sin)(PF_FpLong);
  PF_FpLong (*cos)(PF_FpLong);
  PF_FpLong (*fabs)(PF_FpLong);
  PF_FpLong (*pow)(PF_FpLong, PF_FpLong);
  A_long (*sprintf)(A_char* dst, const A_char* fmt, ...);
  A_char* (*strcpy)(A_char* dst, const A_char* src);
};

struct PF_PixelFormatSuite1 {
  PF_Err (*AddSupportedPixelFormat)(PF_ProgPtr effect_ref, PrPixelFormat format);
  PF_Err (*ClearSupportedPixelFormats)(PF_ProgPtr effect_ref);
  PF_Err (*GetPixelFormat)(PF_EffectWorld* world, PrPixelFormat* format);
};

// Per-pixel functions the iterators call once for every pixel of the area, with the source
// pixel at the same place. x and y count from 0 at the output's first column and row.
using PF_IteratePixel8Func = PF_Err (*)(void* refcon, A_long x, A_long y, PF_Pixel* in,
                                        PF_Pixel* out);
using PF_IteratePixel16Func = PF_Err (*)(void* refcon, A_long x, A_long y, PF_Pixel16* in,
                                         PF_Pixel16* out);

// area null means the whole destination. Returns the first error a pixel function reported,
// or PF_Interrupt_CANCEL when the host stopped the render.
struct PF_Iterate8Suite1 {
  PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld* src, const PF_LRect* area, void* refcon,
                    PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
};
struct PF_iterate16Suite1 {
  PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final,
                    PF_EffectWorld* src, const PF_LRect* area, void* refcon,
                    PF_IteratePixel16Func pix_fn, PF_EffectWorld* dst);
};

struct PF_EffectCustomUISuite1 {
  PF_Err (*PF_GetDrawingReference)(const PF_ContextH context, DRAWBOT_DrawRef* ref);
};

struct PF_EffectCustomUIOverlayThemeSuite1 {
  // Strokes a path in the host's overlay style (its colour, width and, on request, shadow).
  PF_Err (*PF_StrokePath)(const DRAWBOT_DrawRef ref, const DRAWBOT_PathRef path,
                          PF_Boolean draw_shadow);
};
