// Running the `ovalith` command from tests, and small image files made for them.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace clitest {

struct Result {
  int code = -1;   // the exit code, or 128 + the signal that killed the process
  int signal = 0;  // that signal; 0 when the process exited by itself
  std::string out, err;
};

// Runs the built command with ARGS (no shell), the working directory DIR; ENV entries
// "NAME=VALUE" are added to the environment. Start + Wait do the same in two steps, for a test
// that acts on the running command (its output goes to DIR/.stdout and DIR/.stderr until then).
Result Run(const std::vector<std::string>& args, const std::filesystem::path& dir,
           const std::vector<std::string>& env = {});
// The same for another program (an installed copy of the command, cmake).
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& dir, const std::vector<std::string>& env = {});
struct Started {
  int pid;
  std::filesystem::path dir;
};
Started Start(const std::vector<std::string>& args, const std::filesystem::path& dir,
              const std::vector<std::string>& env = {},
              const std::string& program = OVALITH_COMMAND);
// Start with stdout and stderr on the given descriptors instead of the files (-1: the file).
Started StartOn(const std::vector<std::string>& args, const std::filesystem::path& dir, int outFd,
                int errFd);
Result Wait(const Started& s);

// Pixels of a file as stored: interleaved channels, converted to T.
template <class T>
struct Pixels {
  int width = 0, height = 0, channels = 0;
  OIIO::TypeDesc fileType;
  std::vector<T> data;
  T at(int x, int y, int c) const {
    return data[(static_cast<size_t>(y) * width + x) * channels + c];
  }
};

template <class T>
Pixels<T> Read(const std::filesystem::path& file) {
  Pixels<T> p;
  OIIO::ImageSpec asStored;  // no alpha association on the way in
  asStored.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(file.string(), &asStored);
  if (!in) {
    ADD_FAILURE() << "cannot read " << file << ": " << OIIO::geterror();
    return p;
  }
  const OIIO::ImageSpec& spec = in->spec();
  p.width = spec.width, p.height = spec.height, p.channels = spec.nchannels;
  p.fileType = spec.format;
  p.data.resize(static_cast<size_t>(p.width) * p.height * p.channels);
  EXPECT_TRUE(in->read_image(0, 0, 0, p.channels, OIIO::TypeDescFromC<T>::value(), p.data.data()));
  return p;
}

template <class T>
void Write(const std::filesystem::path& file, int width, int height, int channels,
           const std::vector<T>& data, OIIO::TypeDesc fileType = OIIO::TypeDescFromC<T>::value()) {
  auto out = OIIO::ImageOutput::create(file.string());
  ASSERT_TRUE(out) << file;
  OIIO::ImageSpec spec(width, height, channels, fileType);
  ASSERT_TRUE(out->open(file.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDescFromC<T>::value(), data.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

// Each test gets a fresh folder, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }
  Result Ovalith(const std::vector<std::string>& args) const { return clitest::Run(args, dir_); }
  // Names of the files in the folder, sorted; catches stray temporaries.
  std::vector<std::string> Files() const;
  // The files of the folder that are frames written so far, with their modification times.
  std::map<std::string, std::filesystem::file_time_type> Times(const std::string& prefix) const;
  std::filesystem::path dir_;
};

std::string Describe(const Result& r);

// The whole of a file's bytes ("" when it cannot be read).
std::string Slurp(const std::filesystem::path& p);

}  // namespace clitest
