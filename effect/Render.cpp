/*
 * Builds the frame's shading record from the parameters, then sends the frame down one of three
 * routes: a float row walk on the calling thread, or the host's 8-bit or 16-bit iterator. The
 * record, info, is the state they share: it is filled first, then handed to the level tables and
 * the weight preparation, and finally read by the pixel functions. Integer frames go through the
 * iterator up to twice, first for window weights and then for the blend, and an error in the first
 * pass stops the second.
 */
#include "effect/Render.h"

#include "effect/Blend.h"
#include "effect/FloatLanes.h"
#include "effect/LevelTables.h"
#include "effect/Ovalith.h"
#include "effect/ShadePixel.h"
#include "effect/VignetteInfo.h"
#include "effect/WeightPass.h"
#include "host/AEFX_SuiteHelper.h"
#include "host/AEGP_SuiteHandler.h"

namespace {

// A NaN stays NaN: only values below 0 are raised.
inline PF_FpShort ClampBlack(PF_FpShort v) { return v < 0.0f ? 0.0f : v; }

}  // namespace

void RenderBGRA32f(const VignetteInfo& info, A_long lines, const PF_LayerDef& input,
                   PF_LayerDef& output) {
  const char* in_row = reinterpret_cast<const char*>(input.data);
  char* out_row = reinterpret_cast<char*>(output.data);
  lanes::Frame frame;
  // When Prepare accepts the record, the lanes shade the whole frame; otherwise the loop below
  // does, so no frame mixes the two.
  if (lanes::Prepare(info, &frame)) {
    for (A_long y = 0; y < lines; ++y) {
      lanes::ShadeRow(frame, y, output.width, reinterpret_cast<const PixelBGRA32f*>(in_row),
                      reinterpret_cast<PixelBGRA32f*>(out_row));
      in_row += input.rowbytes;
      out_row += output.rowbytes;
    }
    return;
  }
  // Blend_Float's steps, a short run of pixels at a time (shade::ShadePixels).
  constexpr A_long kRun = 64;
  // src and result stay separate because the final mix reads the input after the graded values are
  // written.
  PF_PixelFloat src[kRun], result[kRun];
  float w[kRun];
  for (A_long y = 0; y < lines; ++y) {
    const auto* in = reinterpret_cast<const PixelBGRA32f*>(in_row);
    auto* out = reinterpret_cast<PixelBGRA32f*>(out_row);
    for (A_long x0 = 0; x0 < output.width; x0 += kRun) {
      // A row of 150 pixels gives runs at 0, 64 and 128 with n = 64, 64 and 22.
      const int n = static_cast<int>(output.width - x0 < kRun ? output.width - x0 : kRun);
      for (int i = 0; i < n; ++i) {
        const PixelBGRA32f& p = in[x0 + i];
        src[i] = PF_PixelFloat{p.alpha, p.red, p.green, p.blue};
        // Clamping src before shading means Mix blends against the clamped input, and a Mix of 0
        // outputs the clamped colour too.
        if (info.clampInBlack) {
          src[i].red = ClampBlack(src[i].red);
          src[i].green = ClampBlack(src[i].green);
          src[i].blue = ClampBlack(src[i].blue);
        }
      }
      shade::ShadePixels(&info, x0, y, n, src, w, result);
      for (int i = 0; i < n; ++i) {
        PixelBGRA32f& q = out[x0 + i];
        q.blue = result[i].blue;
        q.green = result[i].green;
        q.red = result[i].red;
        q.alpha = src[i].alpha;
      }
    }
    in_row += input.rowbytes;
    out_row += output.rowbytes;
  }
}

namespace {

// The first pass of an integer frame that grades (WeightPass.h); without the memory for the
// weights the pixels compute their own. Its error (a cancel) ends the render.
template <class Suite, class PixelFn>
PF_Err FirstPass(PF_InData* in_data, const Suite* suite, A_long lines, VignetteInfo& info,
                 FirstPassKind kind, PF_LayerDef* input, PF_LayerDef* output, PixelFn pass,
                 FrameWeights* weights) {
  // Both cases report success, so the caller goes on to the blend pass.
  if (!NeedsWeights(info) ||
      !PrepareWeights(&info, kind, output->width, output->height, input->width, weights))
    return PF_Err_NONE;
  const PF_LRect area = WeightPassArea(output->height);
  return suite->iterate(in_data, 0, lines, input, &area, weights, pass, output);
}

PF_Err RenderPremiere(PF_InData* in_data, PF_OutData* out_data, const AEGP_SuiteHandler& suites,
                      A_long lines, VignetteInfo& info, PF_LayerDef* input, PF_LayerDef* output) {
  PF_PixelFormatSuite1* formats = nullptr;
  PF_Err err = AEFX_AcquireSuite(in_data, out_data, kPFPixelFormatSuite, kPFSuiteVersion1, nullptr,
                                 reinterpret_cast<void**>(&formats));
  // The pointer decides: with no suite there is nothing to release, and a null pointer without an
  // error code still fails the render.
  if (!formats) return err != PF_Err_NONE ? err : PF_Err_BAD_CALLBACK_PARAM;

  // A host that leaves the format alone gets 8-bit BGRA.
  PrPixelFormat format = PrPixelFormat_BGRA_4444_8u;
  formats->GetPixelFormat(output, &format);

  PF_Err iterate_err = PF_Err_NONE;
  // An unsupported format is noted here instead of returned at once, so that the suite release
  // below still runs.
  bool supported = true;
  try {
    if (format == PrPixelFormat_BGRA_4444_32f) {
      RenderBGRA32f(info, lines, *input, *output);
    } else if (format == PrPixelFormat_BGRA_4444_8u) {
      // tables and weights must outlive both passes, as the blend reads the graded levels through
      // info.
      LevelTables tables;
      FillLevelTables(&info, LevelKind::Bits8, &tables);
      FrameWeights weights;
      iterate_err = FirstPass(in_data, suites.Iterate8Suite1(), lines, info, FirstPassKind::BGRA8,
                              input, output, WeightPass8, &weights);
      if (iterate_err == PF_Err_NONE)
        iterate_err = suites.Iterate8Suite1()->iterate(in_data, 0, lines, input, nullptr, &info,
                                                       Blend_BGRA_4444_8u, output);
    } else {
      supported = false;
    }
  } catch (...) {
    // The missing iterator suite leaves as thrown; the format suite is released first.
    AEFX_ReleaseSuite(in_data, out_data, kPFPixelFormatSuite, kPFSuiteVersion1, nullptr);
    throw;
  }
  const PF_Err release_err =
      AEFX_ReleaseSuite(in_data, out_data, kPFPixelFormatSuite, kPFSuiteVersion1, nullptr);
  // An unsupported format is reported first, then a render error; a release error shows only when
  // the frame itself succeeded.
  if (!supported) return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  return iterate_err != PF_Err_NONE ? iterate_err : release_err;
}

}  // namespace

PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
              PF_LayerDef* output) {
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  const A_long lines = output->extent_hint.bottom - output->extent_hint.top;

  VignetteInfo info;
  BuildVignetteInfo(in_data, params, &info);
  // This must follow BuildVignetteInfo, which zeroes the record and then sets the inData and
  // channelIdentity values read here.
  EnableFastPath(&info);
  PF_LayerDef* input = &params[PARAM_INPUT]->u.ld;

  if (in_data->appl_id == PF_APPL_ID_PREMIERE) {
    return RenderPremiere(in_data, out_data, suites, lines, info, input, output);
  }
  LevelTables tables;
  FrameWeights weights;
  if (output->world_flags & PF_WorldFlag_DEEP) {
    // The table kind has to match the pixel depth, since a pixel's integer level is the index into
    // the table.
    FillLevelTables(&info, LevelKind::Bits16, &tables);
    const PF_Err err = FirstPass(in_data, suites.Iterate16Suite1(), lines, info,
                                 FirstPassKind::ARGB16, input, output, WeightPass16, &weights);
    if (err != PF_Err_NONE) return err;
    return suites.Iterate16Suite1()->iterate(in_data, 0, lines, input, nullptr, &info, Blend_16,
                                             output);
  }
  // Frames without the deep flag are handled as 8-bit ARGB.
  FillLevelTables(&info, LevelKind::Bits8, &tables);
  const PF_Err err = FirstPass(in_data, suites.Iterate8Suite1(), lines, info, FirstPassKind::ARGB8,
                               input, output, WeightPass8, &weights);
  if (err != PF_Err_NONE) return err;
  return suites.Iterate8Suite1()->iterate(in_data, 0, lines, input, nullptr, &info, Blend_8,
                                          output);
}
