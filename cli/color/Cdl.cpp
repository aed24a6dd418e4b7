/*
 * Moves colour corrections between ASC CDL files, the Cdl struct and the effect's own settings. On
 * the way in, ReadCdl picks one correction out of a file and CdlAssignments turns it into
 * key=value strings for one side of the effect. On the way out, CdlOf folds a side's settings into
 * a Cdl and CdlCollectionText serialises a list of them. Both directions build their key names
 * from the same side prefix and channel names, so a correction that is set can be read back.
 */
#include "cli/color/Cdl.h"

#include <OpenColorIO/OpenColorIO.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"

namespace ovalith {
namespace OCIO = OCIO_NAMESPACE;
namespace fs = std::filesystem;

namespace {

// The order matches the indices of slope, offset and power, and the words are also part of the key
// names, as in "in_red_gain".
const char* const kChannels[3] = {"red", "green", "blue"};

// OpenColorIO's first line of a message; its reader lists every format it tried after it.
std::string FirstLine(const std::string& text) {
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line;
}

Cdl FromTransform(const OCIO::CDLTransform& t) {
  Cdl c;
  // A std::string cannot be built from a null pointer, so a missing ID becomes an empty one.
  c.id = t.getID() ? t.getID() : "";
  t.getSlope(c.slope.data());
  t.getOffset(c.offset.data());
  t.getPower(c.power.data());
  c.saturation = t.getSat();
  return c;
}

}  // namespace

Cdl ReadCdl(const std::string& spec, const std::string& option) {
  std::string file = spec, id;
  std::error_code ec;
  // The split is at the last '#': "a#b.ccc#s1" gives file "a#b.ccc" and ID "s1". The error_code
  // overload makes a failed existence check count as "no such file" instead of throwing.
  if (const size_t hash = spec.rfind('#'); hash != std::string::npos && !fs::exists(spec, ec)) {
    file = spec.substr(0, hash);
    id = spec.substr(hash + 1);
  }
  const std::string what = option + " '" + file + "'";
  try {
    CheckRegularFile(file, "CDL");
  } catch (const RunError& e) {
    // Rethrown as the same type, so a missing file stays a RunError while bad contents become a
    // UsageError below.
    throw RunError(option + ": " + e.what());
  }
  // OpenColorIO takes absolute paths only.
  const std::string absolute = fs::absolute(file, ec).string();
  OCIO::GroupTransformRcPtr group;
  try {
    group = OCIO::CDLTransform::CreateGroupFromFile(absolute.c_str());
  } catch (const std::exception& e) {
    throw UsageError(what + " is not an ASC CDL file (.cdl, .cc, .ccc): " + FirstLine(e.what()));
  }
  std::vector<Cdl> all;
  // Transforms of another kind in the group fail the cast and are skipped.
  for (int i = 0; group && i < group->getNumTransforms(); ++i)
    if (auto t = OCIO::DynamicPtrCast<const OCIO::CDLTransform>(group->getTransform(i)))
      all.push_back(FromTransform(*t));
  if (all.empty()) throw UsageError(what + " holds no colour correction");
  std::string ids;
  for (const Cdl& c : all) ids += (ids.empty() ? "'" : ", '") + c.id + "'";
  // "grade.ccc#" also lands here, since its ID is empty.
  if (id.empty()) {
    if (all.size() > 1)
      throw UsageError(what + " holds " + std::to_string(all.size()) +
                       " corrections: pick one with " + option + " '" + file +
                       "#ID'; its IDs are " + ids);
    return all.front();
  }
  // The match is exact, and the first of several equal IDs wins.
  for (const Cdl& c : all)
    if (c.id == id) return c;
  throw UsageError(what + " holds no correction with ID '" + id + "'; its IDs are " + ids);
}

const char* SideKeyPrefix(CdlSide side) { return side == CdlSide::Inside ? "in_" : "out_"; }

std::vector<std::string> CdlAssignments(CdlSide side, const Cdl& cdl, bool mapSaturation,
                                        const std::string& option, std::string& warning) {
  const std::string p = SideKeyPrefix(side);
  std::vector<std::string> set = {"color_model=cdl", p + "offset=0", p + "gamma=1", p + "gain=1"};
  for (int c = 0; c < 3; ++c) {
    // The negated comparison also catches NaN. Infinity passes it and needs the second test, as
    // its Gamma would be 0. The limit itself is allowed: 1 / 0.1 = 10.
    const double power = cdl.power[c];
    // The effect's Gamma runs from 0 to 10: a power below 0.1 has no Gamma to stand for it.
    if (!(power >= 0.1) || !std::isfinite(power))
      throw UsageError(option + ": the " + kChannels[c] + " power " + FormatNumber(power) +
                       " needs a Gamma of 1/power beyond the effect's 0 to 10 (power 0.1 or more)");
    const std::string ch = p + kChannels[c] + "_";
    set.push_back(ch + "gain=" + FormatNumber(cdl.slope[c]));
    set.push_back(ch + "offset=" + FormatNumber(cdl.offset[c]));
    // Gamma is the reciprocal of the power: a power of 2 is set as 0.5.
    set.push_back(ch + "gamma=" + FormatNumber(1.0 / power));
  }
  // Cleared first, so text left from an earlier call cannot pass for a new warning.
  warning.clear();
  if (mapSaturation) {
    set.push_back(p + "saturation=" + FormatNumber(cdl.saturation));
    if (cdl.saturation != 1)
      warning = option + ": the CDL's saturation " + FormatNumber(cdl.saturation) +
                " is set as the effect's Saturation, which is HSB saturation, not ASC's "
                "luma-weighted one, so the look differs (--cdl-sat ignore leaves Saturation alone)";
  }
  return set;
}

Cdl CdlOf(const Settings& s, const KeyTable& keys, CdlSide side, const std::string& id) {
  // The pointer from Find is used unchecked, so KEYS must hold every key asked for here.
  const auto value = [&](const std::string& key) { return s.value[keys.Find(key)->index]; };
  const std::string p = SideKeyPrefix(side);
  const KeySpec* model = keys.Find("color_model");
  if (s.value[model->index] != 2)
    throw UsageError(
        "--save-cdl: the colour model is Legacy (o + g*c^(1/gamma)), which a CDL "
        "cannot hold; set color_model=cdl");
  Cdl c;
  c.id = id;
  const double offset = value(p + "offset"), gamma = value(p + "gamma"), gain = value(p + "gain");
  for (int ch = 0; ch < 3; ++ch) {
    const std::string k = p + kChannels[ch] + "_";
    // Gammas multiply before the inversion: common 2 and channel 0.25 give 0.5, so the power is 2.
    const double g = gamma * value(k + "gamma");
    if (!(g > 0))
      throw UsageError("--save-cdl: the " +
                       std::string(side == CdlSide::Inside ? "inside" : "outside") + " " +
                       kChannels[ch] + " Gamma is 0, an infinite power, which a CDL cannot hold");
    c.slope[ch] = gain * value(k + "gain");
    c.offset[ch] = offset + value(k + "offset");
    c.power[ch] = 1.0 / g;
  }
  c.saturation = value(p + "saturation");
  return c;
}

std::string CdlCollectionText(const std::vector<Cdl>& cdls) {
  // Corrections are appended in the order of CDLS.
  OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
  for (const Cdl& c : cdls) {
    OCIO::CDLTransformRcPtr t = OCIO::CDLTransform::Create();
    t->setSlope(c.slope.data());
    t->setOffset(c.offset.data());
    t->setPower(c.power.data());
    t->setSat(c.saturation);
    t->setID(c.id.c_str());
    group->appendTransform(t);
  }
  std::ostringstream out;
  group->write(OCIO::Config::CreateRaw(), "ColorCorrectionCollection", out);
  return out.str();
}

}  // namespace ovalith
