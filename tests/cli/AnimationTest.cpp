// Keys on frames as the command reads them (--set KEY@FRAME=VALUE[:interpolation], presets) and
// as the host evaluates them per frame: values at, between and beyond keys for each
// interpolation and each kind of value, against numbers worked out by hand; the refusals; and
// presets and relative geometry read back as what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/files/Errors.h"
#include "cli/module/Animation.h"
#include "cli/module/Module.h"
#include "cli/module/Presets.h"

namespace ovalith {
namespace {

const KeyTable& Keys() {
  static const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  return module.keys;
}

Animation Given(const std::vector<std::string>& sets) {
  Animation a(Keys());
  for (const std::string& s : sets) ApplyAnimatedAssignment(a, s);
  return a;
}

std::string Refusal(const std::vector<std::string>& sets,
                    const std::optional<ClipClock>& clock = std::nullopt) {
  try {
    Animation a = Given(sets);
    a.ResolveTimes(clock, "'clip.mkv'");
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(Animation, ValuesAtBetweenAndBeyondKeys) {
  // Given out of order on purpose: keys are kept in frame order.
  const Animation a = Given({
      "width@40=700",         // linear, to 900
      "width@10=100",         // linear, to 300
      "width@30=500:hold",    // holds until 40
      "width@20=300:smooth",  // eased, to 500
      "width@50=900",
      "angle@0=-10:smooth",
      "angle@8=30",
      "origin@0=10%,20%",  // 19.2,21.6 on a 192x108 layer
      "origin@4=100,50",   // pixels after a percentage
      "window_type@5=rectangle",
      "window_type@2=ellipse",
      "invert@3=on",
      "invert@6=off",
  });
  std::vector<long long> frames;
  for (const ParamKey& k : a.KeysOf(*Keys().Find("width"))) frames.push_back(k.frame);
  EXPECT_EQ(frames, (std::vector<long long>{10, 20, 30, 40, 50}));

  struct Row {
    const char* key;
    double frame;
    double want;  // origin: x
    double wantY = 0;
  };
  const Row rows[] = {
      {"width", -5, 100},         // before the first key: its value
      {"width", 10, 100},         // on a key
      {"width", 12.5, 150},       // a quarter of the way to 300
      {"width", 15, 200},         // halfway
      {"width", 20, 300},         // on the smooth key
      {"width", 22, 320.8},       // u = 0.2: 3u^2 - 2u^3 = 0.104 of 200
      {"width", 25, 400},         // halfway eases to halfway
      {"width", 28, 479.2},       // u = 0.8: 0.896 of 200
      {"width", 30, 500},         // the hold key
      {"width", 39.9, 500},       // held up to the next key
      {"width", 40, 700},         // the next key takes over on its frame
      {"width", 45, 800},         // and is linear after the hold
      {"width", 50, 900},         // the last key
      {"width", 1e6, 900},        // and beyond
      {"angle", -1, -10},         //
      {"angle", 2, -3.75},        // u = 0.25 eases to 0.15625 of the 40 degrees
      {"angle", 8, 30},           //
      {"origin", 0, 19.2, 21.6},  // percentages of 192 and 108
      {"origin", 2, 59.6, 35.8},  // halfway to 100,50
      {"origin", 9, 100, 50},     //
      {"window_type", 0, 1},      // ellipse before its first key
      {"window_type", 4.9, 1},    // held
      {"window_type", 5, 2},      // rectangle from its frame on
      {"invert", 2, 1},           // the first key's value before it
      {"invert", 5.9, 1},         //
      {"invert", 6, 0},           //
  };
  for (const Row& r : rows) {
    const Settings s = a.At(r.frame, 192, 108);
    const KeySpec& k = *Keys().Find(r.key);
    const double want = r.want;
    if (k.kind == Kind::Point) {
      ASSERT_TRUE(s.origin) << r.key << " at " << r.frame;
      EXPECT_NEAR((*s.origin)[0], want, 1e-9) << r.key << " at " << r.frame;
      EXPECT_NEAR((*s.origin)[1], r.wantY, 1e-9) << r.key << " at " << r.frame;
    } else {
      EXPECT_NEAR(s.value[k.index], want, 1e-9) << r.key << " at " << r.frame;
    }
  }
  // Keys of equal values stay exactly that value between them.
  const Animation flat = Given({"feather@0=0.1", "feather@7=0.1:smooth", "feather@9=0.1"});
  for (double f = 0; f <= 9; f += 0.5)
    EXPECT_EQ(flat.At(f, 192, 108).value[PARAM_FEATHER], 0.1) << f;
}

TEST(Animation, TheOriginsDefaultAsInfoShowsItIsAValueSetTakes) {
  const LoadedModule module = LoadModule(OVALITH_MODULE_PATH);
  const auto host = NewHost(module, headless::HostApp::AfterEffects);
  const PF_ParamDef& def = host->Registrations()[PARAM_ORIGIN - 1].def;
  const ParamDescription d = DescribeParam(PARAM_ORIGIN, def, Keys().Find("origin"));
  EXPECT_EQ(d.defaultText, "50%,50%");
  // On an odd-sized layer too, where the centre falls between pixels.
  const Settings s = Given({"origin=" + d.defaultText}).At(0, 1921, 1081);
  ASSERT_TRUE(s.origin);
  EXPECT_EQ(*s.origin, (std::array<double, 2>{960.5, 540.5}));
}

TEST(Animation, TimesBecomeFramesAtTheClipsRate) {
  Animation a = Given({"width@2.5s=400", "width@00:00:01:12=200", "width@0=100"});
  a.ResolveTimes(ClipClock{24, 1, 100}, "'clip.mkv'");
  std::vector<long long> frames;
  for (const ParamKey& k : a.KeysOf(*Keys().Find("width"))) frames.push_back(k.frame);
  EXPECT_EQ(frames, (std::vector<long long>{0, 36, 60}));
  // A 29.97 clip counts its timecode's frames to 30, non-drop.
  Animation ntsc = Given({"width@00:00:01:00=200", "width@2s=300"});
  ntsc.ResolveTimes(ClipClock{30000, 1001, 100}, "'clip.mkv'");
  frames.clear();
  for (const ParamKey& k : ntsc.KeysOf(*Keys().Find("width"))) frames.push_back(k.frame);
  EXPECT_EQ(frames, (std::vector<long long>{30, 60}));
}

TEST(Animation, RefusalsSayWhatIsWrong) {
  struct Row {
    std::vector<std::string> sets;
    const char* mention;
    std::optional<ClipClock> clock = std::nullopt;
  };
  const Row rows[] = {
      {{"width@10=400", "width@10=500"}, "two keys of width on frame 10"},
      // Two times that land on one frame are found once the rate is known.
      {{"width@1s=400", "width@24=500"}, "two keys of width on frame 24", ClipClock{24, 1, 100}},
      {{"width@10s=400"}, "beyond the end of 'clip.mkv'", ClipClock{24, 1, 48}},
      {{"width@2.5s=400"}, "a time names a frame of a clip"},
      {{"width@ten=400"}, "is not a frame"},
      {{"width@10=400:bouncy"}, "unknown interpolation 'bouncy'"},
      {{"width=400:hold"}, "an interpolation goes with a key on a frame"},
      {{"window_type@3=rectangle:linear"}, "window_type is a popup"},
      {{"invert@3=on:smooth"}, "invert is a checkbox"},
      {{"angle=10%"}, "a percentage of the layer is for origin, width, height and feather"},
      {{"out_gain@4=50%"}, "a percentage of the layer is for"},
      {{"width=-5%"}, "out of range"},
      {{"origin=50%"}, "origin takes X,Y"},
  };
  for (const Row& r : rows) {
    const std::string message = Refusal(r.sets, r.clock);
    EXPECT_NE(message.find(r.mention), std::string::npos)
        << r.sets.front() << ": \"" << message << "\"";
  }
}

TEST(Animation, PresetsHoldTheKeysAndReadBackAsWritten) {
  const Animation a =
      Given({"width@1001=400", "width@1100=800:smooth", "origin@1001=50%,40%",
             "origin@1050=900,500:hold", "falloff@1020=gaussian", "height=55%", "feather=8%"});
  const std::string text = PresetText(a);
  EXPECT_NE(text.find("{\"frame\": 1100, \"value\": 800.0, \"interpolation\": \"smooth\"}"),
            std::string::npos)
      << text;
  Animation back(Keys());
  LoadPresetText(Keys(), back, text, "preset 'look.json'");
  EXPECT_EQ(PresetText(back), text);
  for (const double f : {0.0, 1001.0, 1010.5, 1050.0, 1099.0, 2000.0}) {
    const Settings x = a.At(f, 1920, 1080), y = back.At(f, 1920, 1080);
    EXPECT_EQ(x.value, y.value) << f;
    EXPECT_EQ(x.origin, y.origin) << f;
  }

  // Made relative on a 1080p frame, the look on a 4K frame is the same one at twice the size.
  const Animation relative = Animation::Of(Keys(), a.At(1030, 1920, 1080)).Relative(1920, 1080);
  const Settings hd = a.At(1030, 1920, 1080), uhd = relative.At(0, 3840, 2160);
  for (const char* key : {"width", "height", "feather"})
    EXPECT_NEAR(uhd.value[Keys().Find(key)->index], 2 * hd.value[Keys().Find(key)->index], 1e-9)
        << key;
  EXPECT_NEAR((*uhd.origin)[0], 2 * (*hd.origin)[0], 1e-9);
  EXPECT_NEAR((*uhd.origin)[1], 2 * (*hd.origin)[1], 1e-9);

  // A preset of still values only reads as it always did, and a key list that is no list of
  // keys is the file's fault.
  Animation still(Keys());
  LoadPresetText(Keys(), still, R"({"feather": 300, "origin": [10, 20]})", "preset 'a.json'");
  EXPECT_FALSE(still.IsAnimated());
  Animation broken(Keys());
  EXPECT_THROW(LoadPresetText(Keys(), broken, R"({"width": [{"frame": 1}]})", "preset 'b.json'"),
               RunError);
  EXPECT_THROW(LoadPresetText(Keys(), broken,
                              R"({"width": [{"frame": 1, "value": 4}, {"frame": 1, "value": 5}]})",
                              "preset 'c.json'"),
               RunError);
}

// --relative writes percentages of the layer it was made on: every preset it writes loads,
// and gives that layer the values it had, however small the layer and large the value (a value
// beyond the percentages a key takes stays in pixels).
TEST(Animation, RelativePresetsLoadAndKeepTheLookOnTheirLayer) {
  const auto max = [](const char* key) { return FormatNumber(Keys().Find(key)->max); };
  const std::vector<std::vector<std::string>> looks = {
      {"width=" + max("width"), "height=" + max("height"), "feather=" + max("feather"),
       "origin=" + max("origin") + ",-" + max("origin")},
      {"width@1=1", "width@9=" + max("width"), "feather@1=0", "feather@9=" + max("feather"),
       "origin@1=0,0", "origin@9=30000,7"},
      {"width=60%", "height=400", "feather=12.5", "origin=50%,3"},
  };
  const std::pair<int, int> layers[] = {{1, 1}, {64, 36}, {1, 65535}, {65535, 1}, {1920, 1080}};
  for (const std::vector<std::string>& look : looks) {
    const Animation a = Given(look);
    for (const auto& [w, h] : layers) {
      const std::string text = PresetText(a.Relative(w, h));
      Animation back(Keys());
      try {
        LoadPresetText(Keys(), back, text, "preset 'relative.json'");
      } catch (const std::exception& e) {
        ADD_FAILURE() << look.front() << " on " << w << "x" << h << ": " << e.what() << "\n"
                      << text;
        continue;
      }
      for (const double f : {1.0, 5.0, 9.0}) {
        const Settings x = a.At(f, w, h), y = back.At(f, w, h);
        for (const char* key : {"width", "height", "feather"}) {
          const double v = x.value[Keys().Find(key)->index];
          EXPECT_NEAR(y.value[Keys().Find(key)->index], v, 1e-9 * std::max(1.0, v))
              << key << " of " << look.front() << " on " << w << "x" << h << " at " << f;
        }
        ASSERT_EQ(x.origin.has_value(), y.origin.has_value());
        if (x.origin) {
          for (int i = 0; i < 2; ++i)
            EXPECT_NEAR((*y.origin)[i], (*x.origin)[i],
                        1e-9 * std::max(1.0, std::abs((*x.origin)[i])))
                << "origin of " << look.front() << " on " << w << "x" << h << " at " << f;
        }
      }
    }
  }
}

// A preset's list of keys goes in at once: the same keys and the same first refusal as one
// key at a time, in any order, and a long list in reverse order loads in one sort.
TEST(Animation, KeysSetTogetherAsOneAtATime) {
  const KeySpec& width = *Keys().Find("width");
  const KeySpec& popup = *Keys().Find("window_type");
  const auto key = [](long long frame, double v, const char* time = "") {
    ParamKey k;
    k.frame = frame;
    k.time = time;
    k.value.v[0] = v;
    return k;
  };
  ParamKey linearPopup = key(4, 1);
  struct Row {
    const char* what;
    const KeySpec* spec;
    std::vector<ParamKey> before, keys;
  };
  const Row rows[] = {
      {"in order", &width, {}, {key(1, 10), key(2, 20), key(3, 30)}},
      {"reversed, with times", &width, {key(0, 5, "1s")}, {key(9, 1), key(0, 2, "2s"), key(3, 3)}},
      {"among kept keys", &width, {key(2, 1), key(8, 2)}, {key(5, 3), key(1, 4), key(9, 5)}},
      {"two on one frame", &width, {}, {key(7, 1), key(3, 2), key(5, 3), key(3, 4), key(7, 5)}},
      {"on a kept key", &width, {key(4, 1)}, {key(6, 2), key(4, 3)}},
      {"a popup that does not hold", &popup, {}, {key(2, 1), linearPopup, key(2, 2)}},
  };
  for (Row r : rows) {
    if (r.spec == &popup)
      for (ParamKey& k : r.keys)
        if (&k != &r.keys[1]) k.interpolation = Interpolation::Hold;
    Animation one(Keys()), all(Keys());
    for (const ParamKey& k : r.before) one.SetKey(*r.spec, k), all.SetKey(*r.spec, k);
    std::string oneError, allError;
    try {
      for (const ParamKey& k : r.keys) one.SetKey(*r.spec, k, false, "preset 'p.json'");
    } catch (const UsageError& e) {
      oneError = e.what();
    }
    try {
      all.SetKeys(*r.spec, r.keys, "preset 'p.json'");
    } catch (const UsageError& e) {
      allError = e.what();
    }
    EXPECT_EQ(allError, oneError) << r.what;
    EXPECT_EQ(PresetText(all), PresetText(one)) << r.what;
  }

  std::string text = "{\"width\": [";
  constexpr int kKeys = 200000;
  for (int f = kKeys; f > 0; --f)
    text += "{\"frame\": " + std::to_string(f) + ", \"value\": " + std::to_string(f % 997) + "}" +
            (f > 1 ? "," : "]}");
  Animation a(Keys());
  LoadPresetText(Keys(), a, text, "preset 'long.json'");
  const std::vector<ParamKey>& keys = a.KeysOf(width);
  ASSERT_EQ(keys.size(), static_cast<size_t>(kKeys));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const ParamKey& x, const ParamKey& y) {
    return x.frame < y.frame;
  }));
  EXPECT_EQ(a.At(1234, 64, 64).value[width.index], 1234 % 997);
}

}  // namespace
}  // namespace ovalith
