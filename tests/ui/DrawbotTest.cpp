/*
 * Tests the holders that own Drawbot pens and paths, and the helpers that acquire and release the
 * Drawbot suites, against an in-process host that counts objects and injects errors. Suites
 * obtains the suite tables and a supplier; the object tests then create, share and release holders
 * and compare the host's counts. Holders must be destroyed before Suites, and Suites before its
 * UiCall, since each depends on the one declared earlier.
 */
#include <gtest/gtest.h>

#include "UiCall.h"
#include "host/DrawbotUtils.h"

using namespace headless;

namespace {

struct Suites {
  UiCall& h;
  DRAWBOT_Suites db{};
  DRAWBOT_SupplierRef supplier = nullptr;
  explicit Suites(UiCall& host) : h(host) {
    EXPECT_EQ(AEFX_AcquireDrawbotSuites(&h.in_data(), &h.out_data(), &db), PF_Err_NONE);
    DRAWBOT_DrawRef ref = nullptr;
    const PF_EffectCustomUISuite1* ui = nullptr;
    // The custom UI suite is needed just for this lookup, so it is released straight after to keep
    // acquires and releases equal.
    h.in_data().pica_basicP->AcquireSuite(kPFEffectCustomUISuite, 1,
                                          reinterpret_cast<const void**>(&ui));
    ui->PF_GetDrawingReference(h.extra.contextH, &ref);
    h.in_data().pica_basicP->ReleaseSuite(kPFEffectCustomUISuite, 1);
    db.drawbot_suiteP->GetSupplier(ref, &supplier);
  }
  ~Suites() { AEFX_ReleaseDrawbotSuites(&h.in_data(), &h.out_data()); }
};

TEST(DrawbotObjects, CopiesShareOneObjectAndTheLastReleasesIt) {
  UiCall h;
  {
    Suites s(h);
    DRAWBOT_PathP a(s.db.supplier_suiteP, s.supplier);
    {
      DRAWBOT_PathP b = a;
      EXPECT_EQ(b.Get(), a.Get());
      b.New();  // both holders see the new path; the old one is gone
      EXPECT_EQ(a.Get(), b.Get());
      // One path came from a's constructor and one from b.New(); the first is the one released.
      EXPECT_EQ(h.drawing.counts().paths_created, 2);
      EXPECT_EQ(h.drawing.counts().objects_released, 1);
    }
    EXPECT_EQ(h.LiveObjects(), 1) << "a still holds it";
    a.Release();
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(h.LiveObjects(), 0);
    a.New();  // a released holder can take a fresh path
    EXPECT_EQ(h.LiveObjects(), 1);
  }
  EXPECT_EQ(h.LiveObjects(), 0);
  EXPECT_TRUE(h.SuitesBalanced());
}

TEST(DrawbotObjects, SupplierFailuresThrowTheHostsCode) {
  UiCall h;
  Suites s(h);
  // Uses count from 1 here, so the first pen fails. Further down, path's constructor is NewPath
  // use 1 and New() is use 2.
  h.faults().FailAt(DrawCall::NewPen, 1, 71);
  DRAWBOT_ColorRGBA red = {1, 0, 0, 1};
  try {
    DRAWBOT_PenP pen(s.db.supplier_suiteP, s.supplier, &red, 2.0f);
    ADD_FAILURE() << "no exception";
  } catch (const DRAWBOT_Exception& e) {
    EXPECT_EQ(e.Err(), 71);
  }

  DRAWBOT_PathP path(s.db.supplier_suiteP, s.supplier);
  const DRAWBOT_PathRef old = path.Get();
  h.faults().FailAt(DrawCall::NewPath, 2, 72);
  EXPECT_THROW(path.New(), DRAWBOT_Exception);
  EXPECT_EQ(path.Get(), old) << "a failed New keeps the path it had";

  h.faults().FailAt(DrawCall::ReleaseObject, 1, 73);
  try {
    path.Release();
    ADD_FAILURE() << "no exception";
  } catch (const DRAWBOT_Exception& e) {
    EXPECT_EQ(e.Err(), 73);
  }
  // The holder drops its reference even when the release fails, so its destructor has nothing left
  // to release.
  EXPECT_EQ(path.Get(), nullptr) << "not released twice";
  EXPECT_EQ(h.LiveObjects(), 0);
}

TEST(DrawbotSuites, APartialAcquireGivesBackWhatItGot) {
  for (const char* missing :
       {kDRAWBOT_DrawSuite, kDRAWBOT_SupplierSuite, kDRAWBOT_SurfaceSuite, kDRAWBOT_PathSuite}) {
    UiCall h;
    h.Withhold(missing);
    // Left uninitialised, so the nulls checked below must have been written by the failed acquire.
    DRAWBOT_Suites db;
    EXPECT_EQ(AEFX_AcquireDrawbotSuites(&h.in_data(), &h.out_data(), &db),
              PF_Err_BAD_CALLBACK_PARAM)
        << missing;
    EXPECT_EQ(db.drawbot_suiteP, nullptr);
    EXPECT_EQ(db.path_suiteP, nullptr);
    EXPECT_TRUE(h.SuitesBalanced()) << missing;
    EXPECT_STREQ(h.out_data().return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_EQ(h.out_data().out_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  }
}
}  // namespace
