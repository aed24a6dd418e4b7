// The installed command: `cmake --install` into a prefix, the prefix moved elsewhere, and the
// command run from there finds its module and its presets beside itself.
#include <gtest/gtest.h>

#include "Support.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

TEST_F(CliTest, InstalledTreeWorksWhereverItIsMoved) {
  const Result installed = RunProgram(
      CMAKE_COMMAND, {"--install", OVALITH_BUILD_DIR, "--prefix", Path("p").string()}, dir_);
  ASSERT_EQ(installed.code, 0) << Describe(installed);
  for (const char* file :
       {"p/bin/ovalith", "p/lib/ovalith/Ovalith.so", "p/share/ovalith/presets/vignette.json"})
    EXPECT_TRUE(fs::exists(Path(file))) << file;
  fs::rename(Path("p"), Path("moved"));
  const std::string command = Path("moved/bin/ovalith").string();
  // Nothing points at the build tree: no module from the environment.
  const std::vector<std::string> env = {"OVALITH_MODULE="};

  const Result version = RunProgram(command, {"--version"}, dir_, env);
  ASSERT_EQ(version.code, 0) << Describe(version);
  EXPECT_NE(version.out.find("ovalith 1.2.0"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("1.2 (packed 0x90001)"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find(Path("moved/lib/ovalith/Ovalith.so").string()), std::string::npos)
      << version.out;

  // A shipped preset by name renders as the source tree's file does through the built command.
  std::vector<unsigned char> px(64 * 48 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 7);
  Write(Path("in.png"), 64, 48, 3, px);
  const std::vector<std::string> look = {"--set",     "width=40", "--set",
                                         "height=30", "--set",    "feather=10"};
  std::vector<std::string> byName = {"render", "in.png", "a.png", "--preset", "vignette"};
  byName.insert(byName.end(), look.begin(), look.end());
  const Result a = RunProgram(command, byName, dir_, env);
  ASSERT_EQ(a.code, 0) << Describe(a);
  std::vector<std::string> byPath = {"render", "in.png", "b.png", "--preset",
                                     std::string(OVALITH_PRESETS_DIR) + "/vignette.json"};
  byPath.insert(byPath.end(), look.begin(), look.end());
  ASSERT_EQ(Ovalith(byPath).code, 0);
  EXPECT_EQ(Read<unsigned char>(Path("a.png")).data, Read<unsigned char>(Path("b.png")).data);
  EXPECT_NE(Read<unsigned char>(Path("a.png")).data, px) << "the preset shaded the frame";

  const Result unknown =
      RunProgram(command, {"render", "in.png", "c.png", "--preset", "nope"}, dir_, env);
  EXPECT_EQ(unknown.code, 1) << Describe(unknown);
  EXPECT_NE(unknown.err.find("vignette"), std::string::npos) << "the shipped presets are named";
}

}  // namespace
}  // namespace clitest
