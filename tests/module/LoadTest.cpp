// Loading a module: what fails, fails with the file's name and the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "headless/Headless.h"

namespace {

// Gives an empty string if the module loads, so the caller's searches for the name and the reason
// then fail. An exception of another type is not caught and fails the test itself.
std::string LoadErrorText(const std::string& path) {
  try {
    headless::Module::Load(path);
  } catch (const headless::LoadError& e) {
    return e.what();
  }
  return "";
}

TEST(ModuleLoad, FailuresNameTheFileAndTheReason) {
  const std::string text_file = ::testing::TempDir() + "ovalith_not_a_module.so";
  { std::ofstream(text_file) << "plain text\n"; }
  struct Case {
    std::string path;
    const char* reason;
  };
  // Each case gets further than the one before: no file, a path that cannot be loaded as a
  // library, and a real library without the entry symbol.
  const Case cases[] = {
      {::testing::TempDir() + "no_such_module.so", "not found"},
      {::testing::TempDir(), "not a loadable module"},  // a directory
      {text_file, "not a loadable module"},
      {NOT_AN_EFFECT_PATH, "has no EntryPointFunc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = LoadErrorText(c.path);
    // The path must stand in quotes exactly as it was given, which also holds for a folder.
    EXPECT_NE(text.find("'" + c.path + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  std::remove(text_file.c_str());
}

TEST(ModuleLoad, TheEffectModuleLoadsWithItsEntryPoint) {
  // Keeps the module in a variable, as the entry pointer is only valid while the library stays
  // loaded.
  const auto module = headless::Module::Load(OVALITH_MODULE_PATH);
  EXPECT_NE(module->entry(), nullptr);
  EXPECT_EQ(module->path(), OVALITH_MODULE_PATH);
}

}  // namespace
