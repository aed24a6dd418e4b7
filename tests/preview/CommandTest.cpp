// `ovalith preview`'s command line: the layer it serves and the options it shares with render.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>

#include "cli/commands/Commands.h"
#include "cli/commands/PreviewCommand.h"
#include "cli/files/Errors.h"
#include "cli/image/Images.h"

namespace ovalith {
namespace {

namespace fs = std::filesystem;

class PreviewCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the directory, so tests of this fixture do not share files or
    // delete each other's.
    dir_ = fs::temp_directory_path() /
           ("ovalith-preview-command-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 64x32 float EXR whose header gives pixels twice as wide as high.
  std::string WideFile() {
    Image img(64, 32, Depth::F32);
    OutputChoice choice;
    // The aspect reaches the preview through the written header alone, since the test passes on
    // nothing but the path.
    choice.pixelAspect = 2.0;
    const std::string path = (dir_ / "wide.exr").string();
    WriteImage(img, path, true, choice);
    return path;
  }

  fs::path dir_;
};

TEST_F(PreviewCommandTest, TheFilesPixelAspectIsTheLayersUnlessParSaysOtherwise) {
  PreviewOptions o;
  o.in = WideFile();
  PreviewSource byFile = PreviewSourceOf(o);
  EXPECT_EQ(byFile.setup.par.num, 2);
  EXPECT_EQ(byFile.setup.par.den, 1u);
  EXPECT_EQ(byFile.image.width, 64);

  // An explicit 1/1 must win over the file's 2/1, so it cannot be treated as if no aspect had been
  // given.
  o.values.par = "1/1";
  PreviewSource square = PreviewSourceOf(o);
  EXPECT_EQ(square.setup.par.num, 1);
  EXPECT_EQ(square.setup.par.den, 1u);

  o.values.par = "3/2";
  PreviewSource given = PreviewSourceOf(o);
  EXPECT_EQ(given.setup.par.num, 3);
  EXPECT_EQ(given.setup.par.den, 2u);
}

TEST_F(PreviewCommandTest, TheChartIsSquareUnlessParSaysOtherwise) {
  // No input file is named, so the source is the built-in chart at the given size.
  PreviewOptions o;
  o.size = "64x32";
  EXPECT_EQ(PreviewSourceOf(o).setup.par.num, 1);
  EXPECT_EQ(PreviewSourceOf(o).setup.par.den, 1u);
  o.values.par = "2/1";
  EXPECT_EQ(PreviewSourceOf(o).setup.par.num, 2);
  // Text that is not a ratio must be refused as a usage error, not replaced by the square default.
  o.values.par = "two";
  EXPECT_THROW(PreviewSourceOf(o), UsageError);
}

// The options preview shares with render read and read out the same.
TEST(PreviewCommandLine, SharesRendersValueAndLayerOptions) {
  // The commands are only registered, nothing is parsed or run, so the options can be inspected
  // without a module or a file.
  CLI::App app("ovalith");
  AddRenderCommand(app);
  AddPreviewCommand(app);
  const CLI::App* render = app.get_subcommand("render");
  const CLI::App* preview = app.get_subcommand("preview");
  for (const char* name : {"--set", "--preset", "--par", "--host", "--depth", "--module"}) {
    // The no-throw lookup returns null for a missing option, so the assertions below can name it;
    // the throwing form would end the test first.
    const CLI::Option* r = render->get_option_no_throw(name);
    const CLI::Option* p = preview->get_option_no_throw(name);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_NE(p, nullptr) << name;
    // Comparing the help text and type name catches an option that was declared separately for
    // preview and has drifted from render's.
    EXPECT_EQ(p->get_description(), r->get_description()) << name;
    EXPECT_EQ(p->get_type_name(), r->get_type_name()) << name;
  }
}

}  // namespace
}  // namespace ovalith
