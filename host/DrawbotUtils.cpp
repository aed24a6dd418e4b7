/*
 * Creates the host paths and pens for a draw and manages the suites they are made with. Each
 * wrapper gets its object from the supplier suite and keeps it in the counted block it inherits.
 * Wrappers must let go of their objects before the suites are given back, because that release
 * calls through the supplier suite.
 */
#include "host/DrawbotUtils.h"

#include "host/AEFX_SuiteHelper.h"
#include "host/SPBasic.h"

DRAWBOT_PathP::DRAWBOT_PathP(const DRAWBOT_SupplierSuite1* suite, DRAWBOT_SupplierRef supplier)
    : SharedRefImpl(suite), supplier_(supplier) {
  DRAWBOT_PathRef path = nullptr;
  // If this throws, the base destructor still runs and frees the block; its null reference means
  // no ReleaseObject call.
  Check(Suite()->NewPath(supplier_, &path));
  Exchange(path);
}

void DRAWBOT_PathP::New() {
  EnsureBlock();
  DRAWBOT_PathRef path = nullptr;
  // Made before the swap, so a failure here leaves any old path held.
  Check(Suite()->NewPath(supplier_, &path));
  // Copies sharing the block switch to the new path too.
  const DRAWBOT_PathRef old = Exchange(path);
  if (old) Check(Suite()->ReleaseObject(old));
}

DRAWBOT_PenP::DRAWBOT_PenP(const DRAWBOT_SupplierSuite1* suite, DRAWBOT_SupplierRef supplier,
                           const DRAWBOT_ColorRGBA* color, float size)
    : SharedRefImpl(suite) {
  DRAWBOT_PenRef pen = nullptr;
  Check(Suite()->NewPen(supplier, color, size, &pen));
  Exchange(pen);
}

namespace {
// In the order of the fields of DRAWBOT_Suites.
constexpr const char* kDrawbotSuiteNames[] = {kDRAWBOT_DrawSuite, kDRAWBOT_SupplierSuite,
                                              kDRAWBOT_SurfaceSuite, kDRAWBOT_PathSuite};
}  // namespace

PF_Err AEFX_AcquireDrawbotSuites(PF_InData* in_data, PF_OutData* out_data, DRAWBOT_Suites* suites) {
  if (!suites) return PF_Err_BAD_CALLBACK_PARAM;
  *suites = DRAWBOT_Suites{};
  void* found[4] = {};
  int acquired = 0;
  PF_Err err = PF_Err_NONE;
  for (const char* name : kDrawbotSuiteNames) {
    err = AEFX_AcquireSuite(in_data, out_data, name, kDRAWBOT_SuiteVersion1, nullptr,
                            &found[acquired]);
    if (err != PF_Err_NONE) break;
    // Counts successes only: if the third suite fails, this stays 2 and entries 0 and 1 are
    // released.
    ++acquired;
  }
  if (err != PF_Err_NONE) {
    // Give back what was acquired; the acquire failure stays the result and its message the
    // one the host shows.
    for (int i = 0; i < acquired; ++i)
      in_data->pica_basicP->ReleaseSuite(kDrawbotSuiteNames[i], kDRAWBOT_SuiteVersion1);
    return err;
  }
  suites->drawbot_suiteP = static_cast<const DRAWBOT_DrawbotSuite1*>(found[0]);
  suites->supplier_suiteP = static_cast<const DRAWBOT_SupplierSuite1*>(found[1]);
  suites->surface_suiteP = static_cast<const DRAWBOT_SurfaceSuite1*>(found[2]);
  suites->path_suiteP = static_cast<const DRAWBOT_PathSuite1*>(found[3]);
  return PF_Err_NONE;
}

PF_Err AEFX_ReleaseDrawbotSuites(PF_InData* in_data, PF_OutData* out_data) {
  PF_Err first = PF_Err_NONE;
  for (const char* name : kDrawbotSuiteNames) {
    // A failure does not end the loop, so the remaining suites are still released.
    const PF_Err err = AEFX_ReleaseSuite(in_data, out_data, name, kDRAWBOT_SuiteVersion1, nullptr);
    if (first == PF_Err_NONE) first = err;
  }
  return first;
}
