// `ovalith drag`, `ovalith overlay` and `ovalith demo`: the on-screen controls through the
// command.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Support.h"

namespace clitest {
namespace {

struct DragCase {
  const char* name;
  std::vector<std::string> view;  // --window, --zoom, --par
  const char* at;
  const char* to;
  const char* out;  // stdout expected
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class DragTest : public CliTest, public ::testing::WithParamInterface<DragCase> {};

// A 100 x 50 window at the centre (100, 50) of a 200 x 100 layer. A corner handle dragged to a
// point sets Width and Height to twice that point's offset from the origin, along the window's
// axes, the horizontal part times the pixel aspect ratio: from (160, 80) that is 120 x 60.
TEST_P(DragTest, CornerHandleFollowsThePointer) {
  const DragCase& c = GetParam();
  std::vector<std::string> args = {"drag",      "--size", "200x100", "--set", "width=100", "--set",
                                   "height=50", "--at",   c.at,      "--to",  c.to};
  args.insert(args.end(), c.view.begin(), c.view.end());
  const Result r = Ovalith(args);
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Corners, DragTest,
    ::testing::Values(
        DragCase{"bottom_right",
                 {},
                 "150,75",
                 "160,80",
                 "handle=4 bottom_right\nwidth=120\nheight=60\n"},
        DragCase{"top_left", {}, "50,25", "40,20", "handle=1 top_left\nwidth=120\nheight=60\n"},
        // Within reach: 10 across and 5 down from the corner is 15 frame pixels away.
        DragCase{"reach", {}, "160,80", "160,80", "handle=4 bottom_right\nwidth=120\nheight=60\n"},
        DragCase{"miss", {}, "160,81", "170,90", "handle=none\n"},
        // Frame pixels of a layer window at zoom 2 are half layer pixels.
        DragCase{"zoom_2",
                 {"--zoom", "2"},
                 "300,150",
                 "320,160",
                 "handle=4 bottom_right\nwidth=120\nheight=60\n"},
        DragCase{"composition",
                 {"--window", "comp"},
                 "150,75",
                 "160,80",
                 "handle=4 bottom_right\nwidth=120\nheight=60\n"},
        // Wide pixels: the window spans 100 / 2 layer columns; 50 columns right of the origin is
        // 100 square pixels, so Width 200.
        DragCase{"pixel_aspect_2",
                 {"--par", "2/1"},
                 "125,75",
                 "150,80",
                 "handle=4 bottom_right\nwidth=200\nheight=60\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Several drag points: the values of the last one stay; JSON names the handle and the values.
TEST_F(CliTest, DragThroughSeveralPointsAsJson) {
  const Result r = Ovalith({"drag", "--size", "200x100", "--set", "width=100", "--set", "height=50",
                            "--at", "150,75", "--to", "190,95", "--to", "130,60", "--json"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["handle"]["id"], 4);
  EXPECT_EQ(doc["handle"]["name"], "bottom_right");
  EXPECT_EQ(doc["written"], nlohmann::json({{"width", 60.0}, {"height", 20.0}}));
}

// --out renders the layer with the values the drag wrote: a hard-edged rectangle grown from
// 30 x 20 to 50 x 30 now holds (55, 24), which the unchanged window left outside.
TEST_F(CliTest, DragOutRendersTheNewValues) {
  std::vector<unsigned char> px(64 * 48 * 3, 200);
  Write(Path("in.png"), 64, 48, 3, px);
  const Result r = Ovalith({"drag", "in.png", "--set", "window_type=rectangle", "--set", "width=30",
                            "--set", "height=20", "--set", "feather=0", "--set", "out_gain=0.5",
                            "--at", "47,34", "--to", "57,39", "--out", "after.png"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(r.out, "handle=4 bottom_right\nwidth=50\nheight=30\n");
  const auto out = Read<unsigned char>(Path("after.png"));
  EXPECT_EQ(out.at(55, 24, 0), 200);
  EXPECT_EQ(out.at(60, 24, 0), 100);
}

TEST_F(CliTest, DragRefusesBadPoints) {
  struct Row {
    std::vector<std::string> args;
    const char* mention;
  };
  const Row rows[] = {
      {{"drag", "--size", "200x100", "--at", "1.5,2", "--to", "3,4"}, "--at 1.5,2"},
      {{"drag", "--size", "200x100", "--at", "1,2", "--to", "3"}, "--to 3"},
      {{"drag", "--size", "200by100", "--at", "1,2", "--to", "3,4"}, "--size 200by100"},
      {{"drag", "--at", "1,2", "--to", "3,4"}, "IN or --size"},
  };
  for (const Row& row : rows) {
    const Result r = Ovalith(row.args);
    EXPECT_EQ(r.code, 2) << Describe(r);
    EXPECT_NE(r.err.find(row.mention), std::string::npos) << Describe(r);
  }
}

// A flat 64 x 48 layer, a hard-edged 20 x 10 rectangle at its centre and the outside halved:
// far from every control the picture is the rendered frame (or the input with --no-render);
// on the bottom-right corner handle, at (42, 29), something is drawn.
TEST_F(CliTest, OverlayDrawsTheControlsOverTheFrame) {
  std::vector<unsigned char> px(64 * 48 * 3);
  for (size_t i = 0; i < px.size(); i += 3) px[i] = 201, px[i + 1] = 102, px[i + 2] = 50;
  Write(Path("in.png"), 64, 48, 3, px);
  const std::vector<std::string> values = {"--set", "window_type=rectangle",
                                           "--set", "width=20",
                                           "--set", "height=10",
                                           "--set", "feather=0",
                                           "--set", "out_gain=0.5"};
  struct Row {
    const char* out;
    std::vector<std::string> extra;
    int scale;
    int far[3];
  };
  const Row rows[] = {{"rendered.png", {}, 1, {100, 51, 25}},
                      {"input.png", {"--no-render"}, 1, {201, 102, 50}},
                      {"zoomed.png", {"--zoom", "2", "--window", "comp"}, 2, {100, 51, 25}}};
  for (const Row& row : rows) {
    std::vector<std::string> args = {"overlay", "in.png", row.out};
    args.insert(args.end(), values.begin(), values.end());
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << row.out << "\n" << Describe(r);
    const auto pic = Read<unsigned char>(Path(row.out));
    ASSERT_EQ(pic.width, 64 * row.scale) << row.out;
    ASSERT_EQ(pic.height, 48 * row.scale) << row.out;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(pic.at(60 * row.scale, 45 * row.scale, c), row.far[c])
          << row.out << " channel " << c;
    bool drawn = false;
    for (int c = 0; c < 3; ++c) drawn |= pic.at(42 * row.scale, 29 * row.scale, c) != row.far[c];
    EXPECT_TRUE(drawn) << row.out << ": nothing drawn on the corner handle";
  }
}

// An SVG is sized in pixels and holds the frame as a PNG, embedded or in a file beside it
// that it refers to by a relative path.
TEST_F(CliTest, OverlayWritesSvg) {
  // Noise-free content compresses: a raw embedding would be larger than the pixels.
  std::vector<unsigned char> px(256 * 128 * 3, 128);
  Write(Path("in.png"), 256, 128, 3, px);
  const auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::filesystem::create_directories(Path("frames"));
  struct Row {
    const char* svg;
    std::vector<std::string> extra;
    const char* href;  // how the frame is referred to
  };
  const Row rows[] = {
      {"embedded.svg", {}, "xlink:href=\"data:image/png;base64,iVBORw0KGgo"},
      {"beside.svg", {"--frame-file", "frames/f.png"}, "xlink:href=\"frames/f.png\""}};
  for (const Row& row : rows) {
    std::vector<std::string> args = {"overlay",  "in.png", row.svg,    "--set",
                                     "width=20", "--set",  "height=10"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const Result r = Ovalith(args);
    ASSERT_EQ(r.code, 0) << row.svg << "\n" << Describe(r);
    const std::string text = slurp(Path(row.svg));
    EXPECT_NE(text.find("width=\"256px\" height=\"128px\""), std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(text.find("pt\""), std::string::npos) << "no size in points";
    EXPECT_NE(text.find(row.href), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("<path"), std::string::npos) << "the controls as paths";
    EXPECT_LT(text.size(), px.size()) << "the frame is embedded compressed";
  }
  const auto frame = Read<unsigned char>(Path("frames/f.png"));
  EXPECT_EQ(frame.width, 256);
  EXPECT_EQ(frame.at(0, 0, 0), 128);
  EXPECT_EQ(Files(), (std::vector<std::string>{"beside.svg", "embedded.svg", "frames", "in.png"}));
}

TEST_F(CliTest, DemoWritesBothPictures) {
  const Result r = Ovalith({"demo", "look"});
  ASSERT_EQ(r.code, 0) << Describe(r);
  EXPECT_EQ(r.out, "look/demo.png\nlook/demo-overlay.png\n");
  const auto shaded = Read<unsigned char>(Path("look/demo.png"));
  const auto drawn = Read<unsigned char>(Path("look/demo-overlay.png"));
  EXPECT_EQ(shaded.width, 1920);
  EXPECT_EQ(drawn.height, 1080);
  EXPECT_NE(shaded.data, drawn.data);
  // The demo's own files are replaced on the next run.
  EXPECT_EQ(Ovalith({"demo", "look"}).code, 0);
}

}  // namespace
}  // namespace clitest
