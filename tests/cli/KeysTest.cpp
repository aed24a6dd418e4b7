// The command's key table against the parameters the module registers: they agree, and a
// module that differs in any way the command relies on is refused with the key named.
#include <gtest/gtest.h>

#include <functional>

#include "AE_Effect.h"
#include "Effect.h"
#include "Keys.h"

namespace ovalith {
namespace {

std::vector<RegisteredParam> Registered() {
  headless::Host host(LoadModule(OVALITH_MODULE_PATH));
  EXPECT_EQ(host.ParamsSetup().err, PF_Err_NONE);
  return DescribeRegistrations(host);
}

TEST(Keys, AgreeWithTheModule) { EXPECT_EQ(CheckAgainstModule(Registered()), ""); }

TEST(Keys, DriftIsCaughtAndNamed) {
  struct Drift {
    const char* what;
    int index;
    std::function<void(RegisteredParam&)> change;
    const char* mention;
  };
  const Drift drifts[] = {
      {"type", 4, [](RegisteredParam& p) { p.type = PF_Param_ANGLE; }, "width"},
      {"range", 46, [](RegisteredParam& p) { p.validMax = 2; }, "mix"},
      {"default", 13, [](RegisteredParam& p) { p.dephault = 2; }, "in_gain"},
      {"choice count", 8, [](RegisteredParam& p) { p.choiceCount = 5; }, "falloff"},
      {"choice names", 47, [](RegisteredParam& p) { p.choices = "CDL compliant|Legacy"; },
       "color_model"},
      {"point default", 3, [](RegisteredParam& p) { p.dephault = 0; }, "origin"},
      {"value where a group was", 10, [](RegisteredParam& p) { p.type = PF_Param_FLOAT_SLIDER; },
       "index 10"},
  };
  const std::vector<RegisteredParam> good = Registered();
  ASSERT_EQ(good.size(), 47u);
  for (const Drift& d : drifts) {
    std::vector<RegisteredParam> bad = good;
    d.change(bad[d.index - 1]);
    const std::string why = CheckAgainstModule(bad);
    EXPECT_NE(why.find(d.mention), std::string::npos) << d.what << ": '" << why << "'";
  }
  std::vector<RegisteredParam> shorter(good.begin(), good.end() - 1);
  EXPECT_NE(CheckAgainstModule(shorter).find("46"), std::string::npos);
}

}  // namespace
}  // namespace ovalith
