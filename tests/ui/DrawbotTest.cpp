#include <gtest/gtest.h>

#include "DrawbotUtils.h"
#include "FakeHost.h"

namespace {

struct Suites {
  FakeHost& h;
  DRAWBOT_Suites db{};
  DRAWBOT_SupplierRef supplier = nullptr;
  explicit Suites(FakeHost& host) : h(host) {
    EXPECT_EQ(AEFX_AcquireDrawbotSuites(&h.in_data, &h.out_data, &db), PF_Err_NONE);
    DRAWBOT_DrawRef ref = reinterpret_cast<DRAWBOT_DrawRef>(std::uintptr_t{0xD0});
    db.drawbot_suiteP->GetSupplier(ref, &supplier);
  }
  ~Suites() { AEFX_ReleaseDrawbotSuites(&h.in_data, &h.out_data); }
};

TEST(DrawbotObjects, CopiesShareOneObjectAndTheLastReleasesIt) {
  FakeHost h;
  {
    Suites s(h);
    DRAWBOT_PathP a(s.db.supplier_suiteP, s.supplier);
    {
      DRAWBOT_PathP b = a;
      EXPECT_EQ(b.Get(), a.Get());
      b.New();  // both holders see the new path; the old one is gone
      EXPECT_EQ(a.Get(), b.Get());
      EXPECT_EQ(h.paths_created, 2);
      EXPECT_EQ(h.objects_released, 1);
    }
    EXPECT_EQ(h.live_objects(), 1) << "a still holds it";
    a.Release();
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(h.live_objects(), 0);
    a.New();  // a released holder can take a fresh path
    EXPECT_EQ(h.live_objects(), 1);
  }
  EXPECT_EQ(h.live_objects(), 0);
  EXPECT_TRUE(h.SuitesBalanced());
}

TEST(DrawbotObjects, SupplierFailuresThrowTheHostsCode) {
  FakeHost h;
  Suites s(h);
  h.FailAt(HostCall::kNewPen, 0, 71);
  DRAWBOT_ColorRGBA red = {1, 0, 0, 1};
  try {
    DRAWBOT_PenP pen(s.db.supplier_suiteP, s.supplier, &red, 2.0f);
    ADD_FAILURE() << "no exception";
  } catch (const DRAWBOT_Exception& e) {
    EXPECT_EQ(e.Err(), 71);
  }

  DRAWBOT_PathP path(s.db.supplier_suiteP, s.supplier);
  const DRAWBOT_PathRef old = path.Get();
  h.FailAt(HostCall::kNewPath, 1, 72);
  EXPECT_THROW(path.New(), DRAWBOT_Exception);
  EXPECT_EQ(path.Get(), old) << "a failed New keeps the path it had";

  h.FailAt(HostCall::kReleaseObject, 0, 73);
  try {
    path.Release();
    ADD_FAILURE() << "no exception";
  } catch (const DRAWBOT_Exception& e) {
    EXPECT_EQ(e.Err(), 73);
  }
  EXPECT_EQ(path.Get(), nullptr) << "not released twice";
  EXPECT_EQ(h.live_objects(), 0);
}

TEST(DrawbotSuites, APartialAcquireGivesBackWhatItGot) {
  for (const char* missing :
       {kDRAWBOT_DrawSuite, kDRAWBOT_SupplierSuite, kDRAWBOT_SurfaceSuite, kDRAWBOT_PathSuite}) {
    FakeHost h;
    h.Withhold(missing);
    DRAWBOT_Suites db;
    EXPECT_EQ(AEFX_AcquireDrawbotSuites(&h.in_data, &h.out_data, &db), PF_Err_BAD_CALLBACK_PARAM)
        << missing;
    EXPECT_EQ(db.drawbot_suiteP, nullptr);
    EXPECT_EQ(db.path_suiteP, nullptr);
    EXPECT_TRUE(h.SuitesBalanced()) << missing;
    EXPECT_STREQ(h.out_data.return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_EQ(h.out_data.out_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  }
}
}  // namespace
