/*
 * Declares the command-line options that several commands share and turns their text into what a
 * render needs. The Add functions bind CLI11 options to the caller's variables, which must
 * therefore live until parsing is over. After that, BuildAnimation makes an Animation from the
 * preset, CDL and --set texts, while LayerChoiceOf and then ResolveLayer make a RenderSetup from
 * host, depth, pixel aspect, colour and the input's properties. Text that cannot be used ends in a
 * UsageError. ExplainRefusal goes over the raw words of a refused command line to say what was
 * probably meant.
 */
#include "cli/commands/Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <set>
#include <string_view>

#include "cli/color/Cdl.h"
#include "cli/color/ColorConfigCheck.h"
#include "cli/files/Errors.h"
#include "cli/files/WritePlan.h"
#include "cli/module/Presets.h"

namespace ovalith {
namespace {

using headless::HostApp;

const char* const kModuleHelp =
    "Effect module to load. Default: $OVALITH_MODULE if set, else the Ovalith.so installed "
    "(or built) with this command";

// The whole text must be one number above zero: "12x", "+5", "0", an empty text and a number too
// big for long all give false. On false, out may already have been changed ("12x" leaves 12), so
// callers must not use it then.
bool ParsePositive(std::string_view s, long& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out > 0;
}

// Words joined with spaces into lines of at most WIDTH characters, each starting with INDENT.
std::string Wrap(const std::vector<std::string>& words, const std::string& first,
                 const std::string& indent, std::size_t width) {
  std::string out, line = first;
  for (const std::string& w : words) {
    // The second test keeps a line that holds nothing but the indent from being broken off as an
    // empty one. A word longer than the width therefore gets a line to itself and runs over.
    if (line.size() + 1 + w.size() > width && line.size() > indent.size()) {
      out += line + "\n";
      line = indent;
    }
    // No space is added after an indent, which already ends in one.
    line += (line.empty() || line.back() == ' ' ? "" : " ") + w;
  }
  return out + line + "\n";
}

// "--out-gain" and "--Out_Gain" both name the key out_gain.
const KeyName* KeyNamed(std::string_view optionName) {
  std::string name = Lower(optionName);
  std::replace(name.begin(), name.end(), '-', '_');
  // Only an exact match counts here; near misses are left to NearestKey, which leads to a question
  // and not to a ready replacement.
  for (const KeyName& k : KeyNames())
    if (name == k.key) return &k;
  return nullptr;
}

// A word that is a value, not an option: "300", "-15", "-.5", "640,360".
bool IsValueWord(const std::string& w) {
  // The empty word and a lone "-" count as values too. Callers rely on this: a word that fails the
  // test has at least two characters and starts with a dash. The cast is needed because isdigit is
  // undefined for negative char values.
  return w.size() < 2 || w[0] != '-' || std::isdigit(static_cast<unsigned char>(w[1])) ||
         w[1] == '.';
}

// Narrower than IsValueWord on purpose: after a checkbox, a word such as a file name must not be
// taken as its value.
bool IsSwitchWord(const std::string& w) {
  for (const char* s : {"on", "off", "true", "false", "1", "0"})
    if (Lower(w) == s) return true;
  return false;
}

// CLI11 gives a flag an expected maximum of 0, so this tells flags from options that use up the
// next word.
bool TakesValue(const CLI::Option& opt) { return opt.get_items_expected_max() > 0; }

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

}  // namespace

// Compares without regard to case but returns the word as the list spells it. On a tie the earlier
// word wins.
std::string NearestWord(std::string_view typed, const std::vector<std::string>& words) {
  const std::string wanted = Lower(typed);
  const std::string* best = nullptr;
  std::size_t bestDistance = 0;
  for (const std::string& w : words) {
    const std::size_t d = EditDistance(wanted, Lower(w));
    if (!best || d < bestDistance) best = &w, bestDistance = d;
  }
  // The number of edits allowed grows with the typed word: 1 for up to four letters, 2 for five to
  // nine, 3 from ten. Without a limit, any word at all would get a suggestion.
  return best && bestDistance <= 1 + wanted.size() / 5 ? *best : "";
}

// Works in three steps: an unknown option before the command, an unknown command, then the options
// of the command. The first two return at once with one line, since what follows cannot be judged
// without a command. The last one gathers everything it finds.
std::vector<std::string> ExplainRefusal(const CLI::App& app, const std::vector<std::string>& args) {
  // The program's own options (--help, --version) take no value: the first word that is no
  // option is the command, and any word before it that CLI11 refused is a misspelt option.
  const std::string program = app.get_name();
  // An empty word also ends the search, which keeps a[0] from being the terminator of an empty
  // string.
  const auto word = std::find_if(args.begin(), args.end(),
                                 [](const std::string& a) { return a.empty() || a[0] != '-'; });
  for (auto it = args.begin(); it != word; ++it) {
    // Short options are passed over here. The part from "=" on is cut off before the lookup, so a
    // known option written with a value is not reported.
    if (it->rfind("--", 0) != 0 || app.get_option_no_throw(it->substr(0, it->find('=')))) continue;
    std::vector<std::string> own;
    for (const CLI::Option* opt : app.get_options())
      for (const std::string& n : opt->get_lnames()) own.push_back(n);
    const std::string near = NearestWord(it->substr(2), own);
    return {"unknown option " + Quoted(*it) +
            (near.empty() ? "" : "; did you mean '--" + near + "'?") + " ('" + program +
            " --help' lists the commands)"};
  }
  if (word == args.end()) return {};
  const CLI::App* cmd = nullptr;
  std::vector<std::string> commands;
  // With a filter, get_subcommands goes through the declared commands; without one it would return
  // only those already parsed.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back(sub->get_name());
    if (sub->check_name(*word)) cmd = sub;
  }
  if (!cmd) {
    const std::string near = NearestWord(*word, commands);
    return {"unknown command " + Quoted(*word) +
            (near.empty() ? "" : "; did you mean " + Quoted(near) + "?") + " ('" + program +
            " --help' lists the commands)"};
  }

  // The presence of --set shows that the command takes keys. For other commands a key name is
  // treated as any unknown option, since advice to use --set would lead to another refusal.
  const bool takesKeys = cmd->get_option_no_throw("--set") != nullptr;
  std::vector<std::string> optionNames;  // without the dashes
  for (const CLI::Option* opt : cmd->get_options())
    for (const std::string& n : opt->get_lnames()) optionNames.push_back(n);
  const std::string help = "('" + program + " " + cmd->get_name() + " --help' lists the options)";

  // keyOptions and sets grow together, one entry each per key, and end up in a single line. Each
  // entry of unknown is a line of its own.
  std::vector<std::string> keyOptions, sets, unknown;
  for (auto it = word + 1; it != args.end(); ++it) {
    const std::string& a = *it;
    if (a == "--") break;  // only positionals follow
    // Positionals and stray values are skipped. Past this point the word has a second character,
    // so a[1] can be read.
    if (IsValueWord(a)) continue;
    const bool hasNext = it + 1 != args.end();
    if (a[1] != '-') {  // short options: -y, -s KEY=VALUE; CLI11 names unknown ones well enough
      const CLI::Option* opt = cmd->get_option_no_throw(a.substr(0, 2));
      // Steps over the value of "-s KEY=VALUE". In "-sKEY=VALUE" the value is attached, the word
      // is longer than two, and the next word is looked at normally.
      if (opt && a.size() == 2 && TakesValue(*opt) && hasNext) ++it;
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (const CLI::Option* opt = cmd->get_option_no_throw(name)) {
      // Without this step a value that starts with a dash would be checked as an option. After
      // "--set=..." there is nothing to skip.
      if (eq == std::string::npos && TakesValue(*opt) && hasNext) ++it;  // its value
      continue;
    }
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    const KeyName* key = takesKeys ? KeyNamed(name.substr(2)) : nullptr;
    if (key) {
      // A checkbox given as a flag ("--invert") means on; its next word is its value only when
      // it reads as one, so "--invert in.png" leaves the input where it is.
      if (eq == std::string::npos && hasNext &&
          (key->kind == Kind::Checkbox ? IsSwitchWord(it[1]) : IsValueWord(it[1])))
        value = *++it;
      // Still empty means no value was found. "--out-gain 1.2" becomes "--set out_gain=1.2",
      // "--out-gain" alone becomes "--set out_gain=VALUE", and "--invert in.png" becomes "--set
      // invert=on".
      if (value.empty()) value = key->kind == Kind::Checkbox ? "on" : "VALUE";
      keyOptions.push_back(name);
      sets.push_back("--set " + std::string(key->key) + "=" + value);
      continue;
    }
    std::string text = "unknown option " + Quoted(name);
    // The command's own options are tried first; a key is suggested only if none of them is near.
    if (const std::string near = NearestWord(name.substr(2), optionNames); !near.empty()) {
      text += "; did you mean '--" + near + "'?";
    } else if (std::string nearKey = takesKeys ? NearestKey(name.substr(2)) : "";
               !nearKey.empty()) {
      // The next word is only looked at, not used up, because the key is a guess. The loop meets
      // it again and passes it as a value word.
      if (value.empty() && hasNext && IsValueWord(it[1])) value = it[1];
      text += "; did you mean --set " + nearKey + "=" + (value.empty() ? "VALUE" : value) + "?";
    }
    unknown.push_back(text + " " + help);
  }

  std::vector<std::string> lines;
  // All keys share one line, so the text after "use" can be copied whole: "--out-gain and --invert
  // are keys, not options: use --set out_gain=1.2 --set invert=on".
  if (!keyOptions.empty()) {
    std::string use;
    for (const std::string& s : sets) use += (use.empty() ? "" : " ") + s;
    lines.push_back(Listed(keyOptions) + (keyOptions.size() == 1 ? " is a key" : " are keys") +
                    ", not " + (keyOptions.size() == 1 ? "an option" : "options") + ": use " + use +
                    " ('" + program + " info' lists every key)");
  }
  lines.insert(lines.end(), unknown.begin(), unknown.end());
  // Empty when each word was recognised; the refusal then has another cause, such as a value out
  // of range.
  return lines;
}

void AddModuleOption(CLI::App* cmd, std::string& module) {
  cmd->add_option("--module", module, kModuleHelp)->type_name("PATH");
}

// The texts are stored as typed. BuildAnimation reads the preset and the assignments,
// LayerChoiceOf the pixel aspect.
void AddValueOptions(CLI::App* cmd, ValueOptions& v, bool withPar) {
  // The option fills a list, and CLI11 would let such an option take all the words that follow, IN
  // and OUT among them. allow_extra_args(false) holds each --set to one assignment.
  cmd->add_option("--set,-s", v.sets,
                  "Set a parameter, KEY=VALUE, or a key on a frame, KEY@FRAME=VALUE with "
                  ":smooth or :hold after the value for other than linear (repeatable); "
                  "'ovalith info' lists the keys")
      ->allow_extra_args(false)
      ->type_name("KEY=VALUE");
  cmd->add_option("--preset,-p", v.preset,
                  "JSON preset of keys and values, applied before --set: a file, or the name of "
                  "a shipped one (vignette, spotlight, desaturated-surround)")
      ->type_name("FILE|NAME");
  if (withPar)
    cmd->add_option("--par", v.par,
                    "Pixel aspect ratio of the layer, e.g. 2/1 (default: the file's, else 1/1)")
        ->type_name("NUM/DEN");
  AddModuleOption(cmd, v.module);
  cmd->add_option(
         "--max-pixels", v.maxPixels,
         "Refuse input images and clips with more pixels per frame than N (default 16384x16384)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
}

// Kept apart from AddColorOptions so that a command without CDL options, such as info, can offer
// the spaces alone. The names are not checked at parsing but in ResolveLayer, once the input's own
// space is known.
void AddColorSpaceOptions(CLI::App* cmd, ColorOptions& color) {
  cmd->add_option("--colorspace-in", color.in,
                  "Colour space of IN's values (default: what the file declares)")
      ->type_name("SPACE");
  cmd->add_option("--working-space", color.working,
                  "Colour space the effect grades in; IN is converted into it (default: none, "
                  "the file's own values are graded)")
      ->type_name("SPACE");
  cmd->add_option("--colorspace-out", color.out, "Colour space written (default: IN's)")
      ->type_name("SPACE");
  cmd->add_option("--ocio", color.config,
                  "OpenColorIO config for the spaces (default: $OCIO, else the built-in linear, "
                  "sRGB, Rec709 and GammaX.Y)")
      ->type_name("CONFIG");
}

void AddColorOptions(CLI::App* cmd, ValueOptions& v) {
  AddColorSpaceOptions(cmd, v.color);
  cmd->add_option("--cdl-in", v.cdlIn,
                  "Set the inside Offset, Gamma and Gain per channel from an ASC CDL (.cdl, .cc, "
                  ".ccc; #ID picks one of a collection) under the CDL-compliant model")
      ->type_name("FILE[#ID]");
  cmd->add_option("--cdl-out", v.cdlOut, "The same for the outside")->type_name("FILE[#ID]");
  // No check is attached here: BuildAnimation refuses any word but map and ignore.
  cmd->add_option("--cdl-sat", v.cdlSat,
                  "A CDL's saturation: map (set as Saturation, which is HSB and differs from "
                  "ASC's; default) or ignore")
      ->type_name("map|ignore");
}

void AddWindowOptions(CLI::App* cmd, std::string& window, double& zoom) {
  cmd->add_option("--window", window,
                  "Viewer the controls are drawn in: layer or comp (default layer)")
      ->check(CLI::IsMember({"layer", "comp"}));
  // At zoom 0.5 a layer 1920 wide is shown in a frame 960 wide. The range keeps out zero and
  // negative factors.
  cmd->add_option("--zoom", zoom, "Viewer zoom; the frame is the layer times Z (default 1)")
      ->check(CLI::Range(0.01, 16.0));
}

// Each option is checked by itself here. Whether the two fit together is decided in ChooseSetup:
// "--host ae --depth 32f" passes the parser and is refused there.
void AddHostDepthOptions(CLI::App* cmd, std::string& host, std::string& depth) {
  cmd->add_option("--host", host,
                  "Host to render as: ae or premiere (default: from IN's depth, "
                  "After Effects for 8 and 16 bits, Premiere Pro for float)")
      ->check(CLI::IsMember({"ae", "premiere"}));
  cmd->add_option("--depth", depth,
                  "Render depth: 8, 16 (After Effects) or 32f (Premiere Pro); default: IN's")
      ->check(CLI::IsMember({"8", "16", "32f"}));
}

// The key and popup lists are built from KeyNames(), so a new key appears in the help by itself.
// The prose about value forms and animation is fixed text and has to be kept in step by hand.
std::string KeysHelp() {
  // Cuts a text at each space, because Wrap takes single words. Two spaces in a row would give an
  // empty word.
  const auto words = [](std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
      const std::size_t sp = text.find(' ');
      out.emplace_back(text.substr(0, sp));
      if (sp == std::string_view::npos) return out;
      text.remove_prefix(sp + 1);
    }
  };
  std::vector<std::string> keys, popups;
  for (const KeyName& k : KeyNames()) {
    keys.push_back(k.key);
    if (k.kind != Kind::Popup) continue;
    std::string names;
    for (std::size_t i = 0; i < k.names.size(); ++i)
      names += std::string(i ? ", " : "") + k.names[i];
    popups.push_back(std::string(k.key) + " (" + names + ")");
  }
  // The popups are joined into one text and cut into words again, so that a line may break inside
  // a popup's list of names.
  std::string choices;
  for (std::size_t i = 0; i < popups.size(); ++i) choices += (i ? "; " : "") + popups[i];
  choices +=
      ". Checkboxes take on/off/true/false/1/0; origin X,Y in layer pixels (default: the "
      "layer's centre); angle in degrees. origin, width, height and feather also take a "
      "percentage of the layer: origin=50%,40%, width=60% (x, width and feather of its width; y "
      "and height of its height).";
  const char* const animate =
      "--set KEY@FRAME=VALUE sets a key, linear to the next unless the value ends in :smooth "
      "(ease in and out) or :hold, e.g. --set width@1001=400 --set width@1100=800:smooth --set "
      "origin@24=900,500. FRAME is a sequence's file frame number, a clip's frame index from 0, "
      "or a time in a clip (@2.5s, @00:00:02:12 at its rate). Before the first key and after "
      "the last the end values hold; popups and checkboxes only hold. Keys on the command line "
      "replace the preset's keys of that key; a value without @FRAME replaces all its keys. A "
      "single image is frame 0 (overlay and drag: --frame).";
  return Wrap(keys, "Keys:", "  ", 92) +
         Wrap(words(choices), "Popups take a number or a name:", "", 92) +
         Wrap(words(animate), "Animate:", "", 92);
}

// The order sets the precedence: the preset first, then the inside CDL, the outside CDL, and last
// the --set assignments in the order typed. A later step replaces what an earlier one gave the
// same key.
Animation BuildAnimation(const KeyTable& keys, const ValueOptions& v) {
  Animation a(keys);
  if (!v.preset.empty()) LoadPreset(keys, a, v.preset);
  // Checked even when no CDL is given, so a misspelt word does not pass unnoticed.
  if (v.cdlSat != "map" && v.cdlSat != "ignore")
    throw UsageError("--cdl-sat " + v.cdlSat + ": expected map or ignore");
  const std::pair<const std::string*, CdlSide> cdls[] = {{&v.cdlIn, CdlSide::Inside},
                                                         {&v.cdlOut, CdlSide::Outside}};
  for (const auto& [spec, side] : cdls) {
    if (spec->empty()) continue;
    const std::string option = side == CdlSide::Inside ? "--cdl-in" : "--cdl-out";
    // Filled by CdlAssignments for something the user should know but that does not stop the run;
    // it goes to std::cerr and so stays out of the printed output.
    std::string warning;
    for (const std::string& assignment :
         CdlAssignments(side, ReadCdl(*spec, option), v.cdlSat == "map", option, warning))
      ApplyAnimatedAssignment(a, assignment);
    if (!warning.empty()) std::cerr << "ovalith: warning: " << warning << "\n";
  }
  // Keys that already have a KEY@FRAME assignment on this command line. The first one clears what
  // the preset left and the later ones add to it: with preset keys on 1 and 50, setting width@10
  // and width@20 leaves just 10 and 20.
  std::set<std::string> keyedHere;
  for (const std::string& assignment : v.sets) {
    // Only the part before "=" is searched, so an "@" inside a value does not make the assignment
    // a keyed one.
    const std::string_view left = std::string_view(assignment).substr(0, assignment.find('='));
    const std::size_t at = left.find('@');
    if (at != std::string_view::npos) {
      const std::string key(Trim(left.substr(0, at)));
      const KeySpec* spec = keys.Find(key);
      // An unknown name is not reported here; the text goes on to ApplyAnimatedAssignment as it
      // is. insert().second is true only the first time a key is seen.
      if (spec && keyedHere.insert(key).second) a.ClearKeys(*spec);
    }
    ApplyAnimatedAssignment(a, assignment);
  }
  return a;
}

// Takes the Animation by value because ResolveTimes changes it. The caller's object stays as it
// was and can serve for further frames.
Settings StillSettings(Animation a, int width, int height, long long frame,
                       const std::string& what) {
  a.ResolveTimes(std::nullopt, what);
  return a.At(static_cast<double>(frame), width, height);
}

void AddFrameOption(CLI::App* cmd, long long& frame) {
  cmd->add_option("--frame", frame,
                  "The frame whose values are shown, for keys on frames (default 0)")
      ->check(CLI::NonNegativeNumber)
      ->type_name("N");
}

// Without a slash the denominator stays 1, so "2" means 2/1. "1.5", "1/0" and "/2" are refused.
// The limit of a million on both sides keeps the casts below within range.
PF_RationalScale ParsePar(const std::string& text) {
  const size_t slash = text.find('/');
  long num = 0, den = 1;
  const bool ok = slash == std::string::npos
                      ? ParsePositive(text, num)
                      : ParsePositive(std::string_view(text).substr(0, slash), num) &&
                            ParsePositive(std::string_view(text).substr(slash + 1), den);
  if (!ok || num > 1000000 || den > 1000000)
    throw UsageError("--par " + text +
                     ": expected NUM/DEN with positive whole numbers, e.g. --par 2/1");
  return {static_cast<A_long>(num), static_cast<A_u_long>(den)};
}

PF_RationalScale ChoosePar(const std::string& text, const ImageInfo* info) {
  // A given text wins over the file, and with neither the pixels are square.
  if (!text.empty() || !info) return text.empty() ? PF_RationalScale{1, 1} : ParsePar(text);
  // The nearest fraction with a denominator up to 1000 (continued fractions): 1.0925 is
  // 437/400 as a host reads it, 2 is 2/1.
  const double v = info->pixelAspect;
  // Written as a negation so that NaN also ends in 1/1. The lower bound matters to the loop: 1/v
  // stays below 1000, so the second step has a denominator within the limit and the result is not
  // left at 0/1.
  if (!(v > 0.001 && v < 1000)) return {1, 1};
  // p1/q1 is the latest fraction and p0/q0 the one before. 1.0925 goes through 1/1, 11/10, 12/11
  // and 59/54 on its way to 437/400.
  long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = v;
  for (int i = 0; i < 20; ++i) {
    const long a = static_cast<long>(x);
    const long p2 = a * p1 + p0, q2 = a * q1 + q0;
    // Leaves before the new fraction is stored, so the last one within the limit is returned. The
    // first pass always has q2 = 1, so the starting 1/0 is not what comes out.
    if (q2 > 1000) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    // Close enough, or no remainder left. The second test also guards the next line, which divides
    // by that remainder.
    if (std::fabs(static_cast<double>(p1) / q1 - v) < 1e-7 || x - a < 1e-9) break;
    x = 1 / (x - a);
  }
  return {static_cast<A_long>(p1), static_cast<A_u_long>(q1)};
}

PF_Point ParsePoint(const char* option, const std::string& text) {
  const size_t comma = text.find(',');
  long x = 0, y = 0;
  const auto whole = [](std::string_view s, long& out) {
    // from_chars accepts a minus sign but no plus, so one leading plus is taken off by hand.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out > -1000000 &&
           out < 1000000;
  };
  if (comma == std::string::npos || !whole(std::string_view(text).substr(0, comma), x) ||
      !whole(std::string_view(text).substr(comma + 1), y))
    throw UsageError(std::string(option) + " " + text +
                     ": expected X,Y in whole frame pixels, e.g. " + option + " 960,540");
  return {static_cast<A_long>(x), static_cast<A_long>(y)};
}

// w and h are written only after both halves have passed, so a refused text leaves them alone. The
// separator is a small x, and "1920x1080x2" fails because "1080x2" is not a number to its end.
void ParseSize(const std::string& text, int& w, int& h) {
  const size_t x = text.find('x');
  long a = 0, b = 0;
  if (x == std::string::npos || !ParsePositive(std::string_view(text).substr(0, x), a) ||
      !ParsePositive(std::string_view(text).substr(x + 1), b) || a > 30000 || b > 30000)
    throw UsageError("--size " + text +
                     ": expected WIDTHxHEIGHT from 1 to 30000, e.g. --size 1920x1080");
  w = static_cast<int>(a);
  h = static_cast<int>(b);
}

namespace {

// Host and depth: what the user asked for ("" = not given), the rest from the input file.
// UsageError for a host that has no such depth.
RenderSetup ChooseSetup(const std::string& hostText, const std::string& depthText,
                        const ImageInfo& info) {
  // The depth is settled first, because the host follows from it when none was asked for. The pair
  // is checked last, when both are known.
  RenderSetup setup;
  const bool premiere = hostText == "premiere";
  if (!depthText.empty()) {
    setup.depth = DepthNamed(depthText).value_or(Depth::F32);
  } else if (premiere && info.depth == Depth::U16) {
    setup.depth = Depth::F32;  // Premiere Pro has no 16-bit frames; float holds every level
  } else {
    setup.depth = info.depth;
  }
  // Float goes to Premiere Pro, 8 and 16 bits to After Effects, so a default host always has the
  // depth chosen above.
  if (hostText.empty())
    setup.app = setup.depth == Depth::F32 ? HostApp::PremierePro : HostApp::AfterEffects;
  else
    setup.app = premiere ? HostApp::PremierePro : HostApp::AfterEffects;

  // The remark about the input appears only if no depth was given, since then the float came from
  // the file and not from the user.
  if (setup.app == HostApp::AfterEffects && setup.depth == Depth::F32)
    throw UsageError(std::string("After Effects renders 8-bit and 16-bit frames only") +
                     (depthText.empty() ? " (the input is float)" : "") +
                     ": add --depth 16, or render with --host premiere");
  // Reached only with both --host premiere and --depth 16: a 16-bit input without --depth was
  // raised to float above.
  if (setup.app == HostApp::PremierePro && setup.depth == Depth::U16)
    throw UsageError(
        "Premiere Pro renders 8-bit and 32f frames only: use --depth 8 or --depth "
        "32f, or --host ae");
  return setup;
}

}  // namespace

// The pixel aspect is parsed here, so a bad --par fails before an input is needed. It stays unset
// when not given, which ResolveLayer must be able to tell from a given 1/1.
LayerChoice LayerChoiceOf(const ValueOptions& v, const std::string& host, const std::string& depth,
                          int downsample, unsigned threads) {
  LayerChoice c;
  c.host = host;
  c.depth = depth;
  if (!v.par.empty()) c.par = ParsePar(v.par);
  c.downsample = downsample;
  c.threads = threads;
  c.color = v.color;
  return c;
}

RenderSetup ResolveLayer(const LayerChoice& choice, const ImageInfo* input) {
  // A layer with no file is taken as an 8-bit one: only a given depth changes that.
  const ImageInfo none = ImageInfo::Of(0, 0, 4, Depth::U8);
  RenderSetup setup = ChooseSetup(choice.host, choice.depth, input ? *input : none);
  // The user's pixel aspect comes first, then the file's, then square pixels.
  setup.par = choice.par ? *choice.par : input ? ChoosePar("", input) : PF_RationalScale{1, 1};
  setup.downsample = choice.downsample;
  setup.threads = choice.threads;
  // Without an input the size is left at 0 by 0, and the caller has to fill it in, as the mask
  // command does from --size.
  setup.fullWidth = input ? input->width : 0;
  setup.fullHeight = input ? input->height : 0;
  // setup.color stays null when no colour option is given, and users of the setup must test for
  // that. The config is checked before Plan has to work with it.
  if (choice.color.Any()) {
    CheckColorConfig(choice.color.config);
    setup.color = std::make_shared<const ColorPipeline>(
        ColorPipeline::Plan(choice.color, input ? input->colorSpace : ""));
  }
  return setup;
}

void RequireInOrSize(const char* command, const std::string& in, const std::string& size) {
  // The two are equal when both are given or both are missing, and either case is refused.
  if (in.empty() == size.empty())
    throw UsageError(std::string(command) + " needs the layer: give IN or --size WxH, not both");
}

void RefuseInputAsOutput(const std::string& input, const std::string& output,
                         const std::string& option) {
  // With no input or no output named there is nothing to compare.
  if (input.empty() || output.empty()) return;
  // The plan's own refusal, in its words.
  WritePlan plan;
  plan.Input(input);
  plan.Reserve(output, option);
}

// Gives an empty text for an id that belongs to no handle, so callers need no null check.
std::string HandleName(int id) {
  const HandleInfo* h = HandleOf(id);
  return h ? h->name : "";
}

}  // namespace ovalith
