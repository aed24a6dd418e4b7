// The command's key table against the parameters the module registers: they agree, ranges,
// defaults and labels come from the module, and a module whose parameters do not fit the
// command's keys is refused with the key named. Every test builds the tables it reads; none is
// shared.
#include <gtest/gtest.h>

#include <functional>

#include "cli/files/Errors.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"
#include "host/AE_Effect.h"

namespace ovalith {
namespace {

std::vector<RegisteredParam> Registered() {
  headless::Host host(LoadModule(OVALITH_MODULE_PATH).module);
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
      {"choice count", 8, [](RegisteredParam& p) { p.choiceCount = 5; }, "falloff"},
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

// What the module can say is taken from it: a range, a default and the labels it lists.
TEST(Keys, RangesDefaultsAndLabelsComeFromTheModule) {
  std::vector<RegisteredParam> regs = Registered();
  regs[46 - 1].validMax = 2;                    // mix
  regs[13 - 1].dephault = 2;                    // in_gain
  regs[8 - 1].choices = "A|B|C|D|Soft Edge|F";  // falloff
  std::string why;
  const KeyTable keys = KeyTable::Build(regs, why);
  ASSERT_EQ(why, "");
  Settings s = keys.Defaults();
  EXPECT_EQ(s.value[13], 2);
  ApplyAssignment(keys, s, "mix=1.5");
  EXPECT_EQ(s.value[46], 1.5);
  ApplyAssignment(keys, s, "falloff=soft-edge");
  EXPECT_EQ(s.value[8], 5);
  ApplyAssignment(keys, s, "falloff=gaussian");  // the command's own name still holds
  EXPECT_EQ(s.value[8], 5);
  EXPECT_THROW(ApplyAssignment(keys, s, "mix=2.5"), UsageError);
  // A table made from the module as it is knows nothing of the one above.
  const KeyTable real = KeyTable::Build(Registered(), why);
  ASSERT_EQ(why, "");
  Settings r = real.Defaults();
  EXPECT_NE(r.value[13], 2);
  EXPECT_THROW(ApplyAssignment(real, r, "mix=1.5"), UsageError);
}

// A module that does not fit leaves no table behind.
TEST(Keys, DriftBuildsNoTable) {
  std::vector<RegisteredParam> bad = Registered();
  bad[4 - 1].type = PF_Param_ANGLE;  // width
  std::string why;
  const KeyTable keys = KeyTable::Build(bad, why);
  EXPECT_NE(why.find("width"), std::string::npos);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(keys.Find("width"), nullptr);
}

}  // namespace
}  // namespace ovalith
