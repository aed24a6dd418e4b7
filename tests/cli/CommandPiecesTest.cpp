// Pieces of the command called directly: key suggestions, the pixel aspect ratio read from a
// file, the layer a command decides on, the description of a parameter, the handle names, the
// sample types, the progress line, a sequence's last line, JSON files read strictly and the
// plan of the files written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/commands/Options.h"
#include "cli/files/AtomicFile.h"
#include "cli/files/Errors.h"
#include "cli/files/Json.h"
#include "cli/files/WritePlan.h"
#include "cli/module/Keys.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"
#include "cli/render/Sequence.h"

namespace ovalith {
namespace {

// A file that cannot be written is named in the error, and a target that exists is kept unless
// replacing was asked for.
TEST(CommandPieces, AtomicWriteNamesTheFileAndKeepsATarget) {
  try {
    // The folder does not exist and replacing is allowed, so the write can fail only for want of a
    // place to write, not because of an existing target. That is why the reason must be Failed and
    // not TargetExists.
    WriteFileAtomically("/nonexistent-dir/x.png", "x", 1, true);
    ADD_FAILURE() << "no error";
  } catch (const WriteError& e) {
    EXPECT_EQ(e.reason(), WriteError::Reason::Failed);
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.png"), std::string::npos);
  }
  // The process ID in the name keeps two test runs on one machine out of each other's folder,
  // which the count of entries below depends on.
  const std::string dir = ::testing::TempDir() + "atomic-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string target = dir + "/kept.txt";
  // With the replace flag off, a first write still succeeds because nothing is there yet. The same
  // flag then has to refuse the second write.
  WriteFileAtomically(target, "old", 3, false);
  try {
    WriteFileAtomically(target, "new", 3, false);
    ADD_FAILURE() << "replaced without being asked";
  } catch (const WriteError& e) {
    EXPECT_EQ(e.reason(), WriteError::Reason::TargetExists);
  }
  // The new text is five bytes and the old one three, so the size alone shows which content the
  // target holds.
  WriteFileAtomically(target, "newer", 5, true);
  EXPECT_EQ(std::filesystem::file_size(target), 5u);
  // Nothing but the target is left in the folder: no temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

// A suggestion only for a slip of the keyboard, never a far-fetched key.
// A plan refuses a file that is already one of its files however it is named (another
// spelling, a hard link, a symbolic link), in whichever order the two were given, and Check
// makes the same refusals without planning; a folder it is to create must not exist.
TEST(CommandPieces, WritePlanKnowsAFileByAnyName) {
  namespace fs = std::filesystem;
  const fs::path dir = ::testing::TempDir() + "plan-" + std::to_string(::getpid());
  fs::create_directories(dir / "sub");
  const std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
  WriteFileAtomically(in, "x", 1, false);
  fs::create_hard_link(in, dir / "hard.png");
  fs::create_symlink(in, dir / "soft.png");
  const auto refused = [](const std::function<void()>& plan) {
    try {
      plan();
    } catch (const UsageError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string other = (dir / "sub" / ".." / "out.png").string();
  struct Row {
    std::function<void(WritePlan&)> plan;
    const char* says;
  };
  const Row rows[] = {
      {[&](WritePlan& p) { p.File((dir / "hard.png").string(), "OUT", true); },
       "is the input file"},
      {[&](WritePlan& p) { p.File((dir / "soft.png").string(), "--save-cdl", true); },
       "is the input file"},
      {[&](WritePlan& p) { p.File(other, "--save-preset", true); }, "is also written as OUT"},
      {[&](WritePlan& p) { p.Check(other, "OUT", true); }, "is also written as OUT"},
      {[&](WritePlan& p) { p.Check((dir / "hard.png").string(), "OUT", true); },
       "is the input file"},
      {[&](WritePlan& p) { p.Folder(dir.string(), "--job"); }, "exists"},
      {[&](WritePlan& p) { p.Check(out, "OUT", true); }, "accepted"},
  };
  for (const Row& row : rows) {
    WritePlan plan;
    plan.Input(in);
    plan.File(out, "OUT", true);
    EXPECT_NE(refused([&] { row.plan(plan); }).find(row.says), std::string::npos)
        << row.says << ": " << refused([&] { row.plan(plan); });
  }
  // An input given after the file that is the same.
  WritePlan late;
  late.File((dir / "soft.png").string(), "OUT", true);
  EXPECT_NE(refused([&] { late.Input(in); }).find("is the input file"), std::string::npos);
  fs::remove_all(dir);
}

// A suggestion only for a slip of the keyboard, never a far-fetched key.
TEST(CommandPieces, SuggestsOnlyCloseKeys) {
  // Each pair is what was typed and the key suggested; an empty string means no suggestion. The
  // rows cover swapped letters, a missing letter, a missing underscore, capitals and the PARAM_
  // prefix. The empty input must not match a short key by accident.
  const std::pair<const char*, const char*> cases[] = {
      {"widht", "width"},
      {"feathr", "feather"},
      {"outgain", "out_gain"},
      {"out_gian", "out_gain"},
      {"PARAM_OUT_GAIN", "out_gain"},
      {"Falloff", "falloff"},
      {"in_red_gian", "in_red_gain"},
      {"banana", ""},
      {"xyz", ""},
      {"brightness", ""},
      {"", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(NearestKey(typed), expected) << typed;
  // With no close key to offer, the message points to the command that lists them.
  EXPECT_EQ(UnknownKeyText("banana"), "unknown key 'banana' ('ovalith info' lists every key)");
}

TEST(CommandPieces, SaysWhatIsWrongWithAValue) {
  struct Case {
    const char* assignment;
    const char* message;
  };
  // The three rows are text that is no number, a number past the upper limit, and nan. The last
  // matters because number parsers commonly accept "nan", and it compares false with both limits,
  // so a plain range check would let it through.
  const Case cases[] = {
      {"out_gain=abc", "--set: out_gain=abc is not a number: out_gain takes 0 to 10"},
      {"out_gain=11", "--set: out_gain=11 is out of range: out_gain takes 0 to 10"},
      {"mix=nan", "--set: mix=nan is not a number: mix takes 0 to 1"},
  };
  // The LoadedModule here is a temporary that is gone after this statement, so the table has to be
  // usable without it.
  const KeyTable keys = LoadModule(OVALITH_MODULE_PATH).keys;
  for (const Case& c : cases) {
    // Fresh defaults for each case keep one assignment from affecting the next.
    Settings s = keys.Defaults();
    try {
      ApplyAssignment(keys, s, c.assignment);
      ADD_FAILURE() << c.assignment << " was taken";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A file's ratio becomes the fraction a host would hold; --par wins over it.
TEST(CommandPieces, PixelAspectFromTheFile) {
  struct Case {
    double file;
    A_long num;
    A_u_long den;
  };
  // 1.0925 is exactly 437/400. 4/3 has no exact binary value, so the fraction has to be found by
  // approximation and still come out as 4 over 3. A ratio of 0 falls back to square pixels, 1/1.
  const Case cases[] = {{1, 1, 1},          {2, 2, 1},         {0.9, 9, 10},
                        {1.0925, 437, 400}, {4.0 / 3.0, 4, 3}, {0, 1, 1}};
  for (const Case& c : cases) {
    ImageInfo info;
    info.pixelAspect = c.file;
    // An empty string stands for no --par, which leaves the file's ratio to decide.
    const PF_RationalScale par = ChoosePar("", &info);
    EXPECT_EQ(par.num, c.num) << c.file;
    EXPECT_EQ(par.den, c.den) << c.file;
  }
  ImageInfo wide;
  wide.pixelAspect = 2;
  EXPECT_EQ(ChoosePar("3/2", &wide).num, 3);
  EXPECT_EQ(ChoosePar("", nullptr).num, 1);
}

// Host, depth, pixel aspect and size all follow from the file unless the command line says
// otherwise; a layer without a file is an 8-bit one with square pixels.
TEST(CommandPieces, LayerFromTheFileAndTheCommandLine) {
  ImageInfo deep = ImageInfo::Of(640, 360, 4, Depth::U16);
  deep.pixelAspect = 2;
  // Nothing is asked for here, so the values checked below come from the file or from defaults. A
  // 16-bit file leads to After Effects, and the thread count stays 0.
  RenderSetup s = ResolveLayer(LayerChoiceOf({}), &deep);
  EXPECT_EQ(s.app, headless::HostApp::AfterEffects);
  EXPECT_EQ(s.depth, Depth::U16);
  EXPECT_EQ(s.par.num, 2);
  EXPECT_EQ(s.par.den, 1u);
  EXPECT_EQ(s.fullWidth, 640);
  EXPECT_EQ(s.fullHeight, 360);
  EXPECT_EQ(s.downsample, 1);
  EXPECT_EQ(s.threads, 0u);

  // Premiere Pro has no 16-bit frames: float holds every level.
  s = ResolveLayer(LayerChoiceOf({}, "premiere"), &deep);
  EXPECT_EQ(s.app, headless::HostApp::PremierePro);
  EXPECT_EQ(s.depth, Depth::F32);

  ValueOptions v;
  v.par = "3/2";
  // Each argument overrides something: depth 8 beats the file's 16 bits, and 3/2 beats its ratio
  // of 2.
  s = ResolveLayer(LayerChoiceOf(v, "ae", "8", 2, 3), &deep);
  EXPECT_EQ(s.depth, Depth::U8);
  EXPECT_EQ(s.par.num, 3);
  EXPECT_EQ(s.par.den, 2u);
  EXPECT_EQ(s.downsample, 2);
  EXPECT_EQ(s.threads, 3u);

  s = ResolveLayer(LayerChoiceOf({}), nullptr);
  EXPECT_EQ(s.app, headless::HostApp::AfterEffects);
  EXPECT_EQ(s.depth, Depth::U8);
  EXPECT_EQ(s.par.num, 1);
  EXPECT_EQ(s.par.den, 1u);
  // Without a file there is no size to take, and the width stays 0.
  EXPECT_EQ(s.fullWidth, 0);
  // The host is left open and the depth is asked for, so the host follows from the depth: 32f
  // leads to Premiere Pro.
  s = ResolveLayer(LayerChoiceOf(v, "", "32f"), nullptr);
  EXPECT_EQ(s.app, headless::HostApp::PremierePro);
  EXPECT_EQ(s.depth, Depth::F32);
  EXPECT_EQ(s.par.num, 3);

  const ImageInfo flt = ImageInfo::Of(8, 8, 4, Depth::F32);
  // Naming After Effects for a float file is refused; the depth is not lowered to suit the host.
  EXPECT_THROW(ResolveLayer(LayerChoiceOf({}, "ae"), &flt), UsageError);
  // A 16-bit file given to Premiere Pro is raised to float above, but 16 bits asked for by name
  // are refused: a depth taken from the file may change, a requested one may not.
  EXPECT_THROW(ResolveLayer(LayerChoiceOf({}, "premiere", "16"), nullptr), UsageError);
}

// A bad --par is refused when the command line is read, before any file is looked at.
TEST(CommandPieces, BadParRefusedWhenRead) {
  ValueOptions v;
  v.par = "2/x";
  try {
    LayerChoiceOf(v);
    ADD_FAILURE() << "--par 2/x was taken";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--par 2/x: expected NUM/DEN with positive whole numbers, e.g. --par 2/1");
  }
  v.par = "";
  // An empty --par is kept as absent rather than as 1/1, so that a file's own ratio can still be
  // used later.
  EXPECT_FALSE(LayerChoiceOf(v).par.has_value());
}

TEST(CommandPieces, HandleNames) {
  // The order is part of the test: handle IDs start at 1, so ID 5 is names[4], "rotation".
  const char* const names[] = {"top_left",       "top_right",    "bottom_left",   "bottom_right",
                               "rotation",       "feather_left", "feather_right", "feather_top",
                               "feather_bottom", "mix"};
  for (int id = 1; id <= 10; ++id) {
    EXPECT_EQ(HandleName(id), names[id - 1]);
    ASSERT_NE(HandleOf(id), nullptr);
    EXPECT_STREQ(HandleOf(id)->name, names[id - 1]);
  }
  EXPECT_STREQ(HandleOf(1)->changes, "Width, Height");
  EXPECT_STREQ(HandleOf(5)->label, "Rotation");
  // IDs just outside 1 to 10 give an empty name, and HandleOf gives a null pointer, which callers
  // must check before use.
  EXPECT_EQ(HandleName(0), "");
  EXPECT_EQ(HandleName(11), "");
  EXPECT_EQ(HandleOf(0), nullptr);
}

TEST(CommandPieces, SampleTypes) {
  for (const Depth d : {Depth::U8, Depth::U16, Depth::F32}) {
    ASSERT_TRUE(DepthNamed(DepthName(d)).has_value());
    EXPECT_EQ(*DepthNamed(DepthName(d)), d);
    // An image has four channels whatever its depth, so 3 x 2 pixels in 16 bits take 3 * 2 * 4 * 2
    // = 48 bytes.
    EXPECT_EQ(Image(3, 2, d).bytes.size(), 3u * 2 * 4 * headless::BytesPerSample(d));
  }
  EXPECT_FALSE(DepthNamed("32").has_value());
  EXPECT_STREQ(DataTypeName(Depth::U8), "uint8");
  EXPECT_STREQ(DataTypeName(Depth::U16), "uint16");
  EXPECT_STREQ(DataTypeName(Depth::F32), "float");
  // A picture of the overlay reads the image's samples as they are.
  const headless::PixelKindInfo& deep = headless::InfoOf(headless::PixelKind::ARGB16);
  EXPECT_EQ(deep.samples, Depth::U16);
}

// Every parameter the module registers, described as info prints it.
TEST(CommandPieces, DescribesRegisteredParameters) {
  const auto module = LoadModule(OVALITH_MODULE_PATH);
  const auto host = NewHost(module, headless::HostApp::AfterEffects);
  const auto& regs = host->Registrations();
  // The switch checks just the kinds it meets. These flags make the test fail if a kind is missing
  // from the registrations, instead of passing without having looked at it.
  bool slider = false, popup = false, checkbox = false, point = false, angle = false;
  for (size_t i = 0; i < regs.size(); ++i) {
    // Parameter 0 is the input layer, which is not among the registrations, so regs[0] describes
    // parameter 1.
    const int index = static_cast<int>(i) + 1;
    const PF_ParamDef& def = regs[i].def;
    const ParamDescription d = DescribeParam(index, def, module.keys.AtIndex(index));
    EXPECT_EQ(d.registered.index, index);
    EXPECT_EQ(d.registered.type, def.param_type);
    switch (def.param_type) {
      case PF_Param_FLOAT_SLIDER:
        slider = true;
        EXPECT_STREQ(d.kind, "slider");
        EXPECT_EQ(d.defaultText, FormatNumber(def.u.fs_d.dephault));
        EXPECT_EQ(d.defaultValue.get<double>(), def.u.fs_d.dephault);
        EXPECT_EQ(d.rangeText,
                  FormatNumber(def.u.fs_d.valid_min) + " to " + FormatNumber(def.u.fs_d.valid_max));
        ASSERT_TRUE(d.min && d.max);
        EXPECT_EQ(*d.max, def.u.fs_d.valid_max);
        break;
      case PF_Param_POPUP: {
        popup = true;
        EXPECT_STREQ(d.kind, "popup");
        const KeySpec* k = module.keys.AtIndex(index);
        // The choice names come from the key, so the test stops here rather than follow a null
        // pointer.
        ASSERT_NE(k, nullptr);
        // Popup values count from 1, so a default of 2 is names[1].
        EXPECT_EQ(d.defaultText, k->names[def.u.pd.dephault - 1]);
        EXPECT_EQ(d.rangeText.substr(0, k->names[0].size() + 1), k->names[0] + "|");
        EXPECT_EQ(d.choices.size(), static_cast<size_t>(def.u.pd.num_choices));
        EXPECT_EQ(d.registered.choiceCount, def.u.pd.num_choices);
        break;
      }
      case PF_Param_CHECKBOX:
        checkbox = true;
        EXPECT_STREQ(d.kind, "checkbox");
        EXPECT_EQ(d.rangeText, "on|off");
        EXPECT_EQ(d.defaultValue.get<bool>(), def.u.bd.dephault != 0);
        break;
      case PF_Param_POINT:
        point = true;
        EXPECT_STREQ(d.kind, "point");
        EXPECT_EQ(d.defaultText.back(), '%');
        EXPECT_EQ(d.defaultValue.size(), 2u);
        break;
      case PF_Param_ANGLE:
        angle = true;
        EXPECT_STREQ(d.kind, "angle");
        EXPECT_EQ(d.rangeText, "degrees");
        break;
      case PF_Param_GROUP_START:
        EXPECT_STREQ(d.kind, "group");
        EXPECT_EQ(d.defaultText, "");
        break;
      default:
        break;
    }
  }
  EXPECT_TRUE(slider && popup && checkbox && point && angle);
}

// A file opened once gives the header ProbeImage gives and the pixels ReadImage reads.
TEST(CommandPieces, ImageFileOpenedOnce) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/ovalith-pieces-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/in.png";
  Image img(5, 3, Depth::U16);
  // The 5 x 3 image has 60 samples. Multiplying by 4099 spreads them over the 16-bit range,
  // wrapping from sample 16 on (65584 becomes 48), so a loss of low bits or a swap of channels
  // would show. Full alpha means premultiplying cannot alter the colours.
  for (size_t i = 0; i < img.bytes.size() / 2; ++i)
    img.Samples<std::uint16_t>()[i] =
        i % 4 == 3 ? 65535 : static_cast<std::uint16_t>(i * 4099);  // opaque
  WriteImage(img, path, false);

  ImageFile file(path);
  const ImageInfo probed = ProbeImage(path);
  EXPECT_EQ(file.Info().width, 5);
  EXPECT_EQ(file.Info().height, 3);
  EXPECT_EQ(file.Info().depth, Depth::U16);
  EXPECT_EQ(file.Info().dataType, probed.dataType);
  EXPECT_EQ(file.Info().LayoutName(), probed.LayoutName());
  const Image once = file.Read(Depth::U16);
  const Image again = ReadImage(path, Depth::U16);
  EXPECT_EQ(once.bytes, again.bytes);
  // Comparing with the original as well catches a fault that both ways of reading share.
  EXPECT_EQ(once.bytes, img.bytes);
  EXPECT_THROW(ImageFile(std::string(dir) + "/missing.png"), RunError);
  std::filesystem::remove_all(dir);
}

TEST(CommandPieces, ProgressLine) {
  struct Case {
    std::uint64_t done, skipped, total;
    double elapsed;
    const char* line;
  };
  // The done count includes skipped frames, but the speed does not: 4 done with 2 skipped in 1 s
  // is 2.00 fps, and the 6 left take 3 s. The bar has 30 places, so 4/10 fills 12. In the long
  // case 99999 frames at 0.50 fps take 199998 s, shown as 55:33:18. With nothing done, speed and
  // time are dashes.
  const Case cases[] = {
      {0, 0, 10, 0.0, "[------------------------------] 0/10 frames  -- fps  --:-- left"},
      {5, 0, 10, 2.0, "[###############---------------] 5/10 frames  2.50 fps  0:02 left"},
      {4, 2, 10, 1.0,
       "[############------------------] 4/10 frames (2 skipped)  2.00 fps  0:03 left"},
      {100, 0, 1000, 4.0, "[###---------------------------] 100/1000 frames  25.0 fps  0:36 left"},
      {1, 0, 100000, 2.0,
       "[------------------------------] 1/100000 frames  0.50 fps  55:33:18 left"},
      {10, 0, 10, 3.0, "[##############################] 10/10 frames  3.33 fps  0:00 left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine(c.done, c.skipped, c.total, c.elapsed), c.line);
}

// A sequence's last line, in the form of a clip's; the rate counts only frames rendered.
TEST(CommandPieces, SequenceSummary) {
  struct Case {
    std::uint64_t total, rendered, skipped, failed;
    double elapsed;
    const char* line;
  };
  // 40 rendered in 3.2 s gives 12.5 fps, although 100 frames were dealt with. The counts appear
  // once something was skipped or failed. With nothing rendered the rate is left out, and an
  // elapsed time of zero gives 0.0 fps instead of a division by zero.
  const Case cases[] = {
      {24, 24, 0, 0, 3.1, "24 frames in 3.10 s (7.7 fps)"},
      {100, 40, 60, 0, 3.2,
       "100 frames: 40 rendered, 60 skipped (up to date), in 3.20 s (12.5 fps)"},
      {5, 4, 0, 1, 0.5, "5 frames: 4 rendered, 1 failed, in 0.50 s (8.0 fps)"},
      {10, 5, 3, 2, 1.0,
       "10 frames: 5 rendered, 3 skipped (up to date), 2 failed, in 1.00 s (5.0 fps)"},
      {3, 0, 3, 0, 0.004, "3 frames: 0 rendered, 3 skipped (up to date), in 0.00 s"},
      {2, 0, 0, 2, 0.1, "2 frames: 0 rendered, 2 failed, in 0.10 s"},
      {2, 2, 0, 0, 0.0, "2 frames in 0.00 s (0.0 fps)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SequenceSummary(c.total, c.rendered, c.skipped, c.failed, c.elapsed), c.line);
}

// A key given twice is refused with its place named, wherever it is; the same key in two
// objects is no duplicate. Depth and syntax are refused with the file named.
TEST(CommandPieces, JsonRefusesDuplicateKeysNamingThem) {
  struct Row {
    const char* text;
    JsonError::Kind kind;
    const char* mention;  // "" for a document that parses
  };
  const Row rows[] = {
      {R"({"feather": 200, "width": 3, "feather": 300})", JsonError::Kind::DuplicateKey,
       "the key 'feather' appears twice"},
      {R"({"width": [{"frame": 1, "value": 2}, {"frame": 2, "value": 3, "frame": 4}]})",
       JsonError::Kind::DuplicateKey, "'width[1].frame' appears twice"},
      {R"({"a": {"b": {"c": 1, "c": 1}}})", JsonError::Kind::DuplicateKey, "'a.b.c'"},
      {R"([{"x": 1}, {"x": 2}, {"x": 3, "y": 1, "x": 4}])", JsonError::Kind::DuplicateKey,
       "'[2].x'"},
      {R"({"w": [{"frame": 1}, {"frame": 2}], "frame": 3, "x": {"frame": 4}})",
       JsonError::Kind::Syntax, ""},
      {R"({"origin": [[[[1]]]]})", JsonError::Kind::TooDeep,
       "the value of 'origin' is nested more than 4 levels deep"},
      {R"({"width": [{"frame": 1,}]})", JsonError::Kind::Syntax,
       "preset 'p.json' is not valid JSON"},
  };
  for (const Row& r : rows) {
    try {
      ParseJson(r.text, "preset 'p.json'", 4);
      EXPECT_EQ(std::string(r.mention), "") << r.text << ": parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind, r.kind) << r.text;
      EXPECT_NE(std::string(r.mention), "") << r.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(r.mention), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("preset 'p.json'", 0), 0u) << e.what();
    }
  }
  // A preset says so too, for the command.
  const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  Animation a(module.keys);
  try {
    LoadPresetText(module.keys, a, R"({"feather": 200, "feather": 300})", "preset 'p.json'");
    ADD_FAILURE() << "a duplicate key was taken";
  } catch (const RunError& e) {
    EXPECT_NE(std::string(e.what()).find("'feather' appears twice"), std::string::npos) << e.what();
  }
}

// Files the user names as presets and configs are read only when they are regular files of a
// bounded size: a device or pipe is refused at once (never read, never waited on).
TEST(CommandPieces, BoundedFilesRefuseDevicesPipesAndLargeFiles) {
  const std::string dir = ::testing::TempDir() + "bounded-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo.json", big = dir + "/big.json", ok = dir + "/ok.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(big) << std::string(17, ' ');
  std::ofstream(ok) << "{}";
  const std::pair<std::string, const char*> rows[] = {
      {"/dev/zero", "is not a regular file"},
      {fifo, "is not a regular file"},
      {dir, "is a folder, not a preset"},
      {dir + "/missing.json", "does not exist"},
      {big, "larger than"},
  };
  for (const auto& [path, mention] : rows) {
    try {
      ReadBoundedFile(path, "preset", 16);
      ADD_FAILURE() << path << " was read";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadBoundedFile(ok, "preset", 16), "{}");
  const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  Animation a(module.keys);
  for (const std::string& path : {std::string("/dev/zero"), fifo})
    EXPECT_THROW(LoadPreset(module.keys, a, path), RunError) << path;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovalith
