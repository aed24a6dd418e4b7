/*
 * Finds and loads the effect module, proves that its parameters fit the command's keys, and
 * renders images through a headless host. LoadModule sets up a temporary host to build the key
 * table, and NewHost makes the hosts that do the work, repeating the check for each. Both need
 * global setup before parameter setup, and registrations are read only after the two. RenderImage
 * then carries one image through: pixels into a host frame, settings into the host, the render
 * call, and pixels back out. Failures of the module surface as RunError with a hint for the user.
 */
#include "cli/module/Module.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/files/Errors.h"
#include "cli/files/Paths.h"
#include "headless/FrameRgba.h"

namespace ovalith {
namespace {

using headless::HostApp;
using headless::PixelKind;

// 16 bits are used only with After Effects and float only with Premiere Pro; any other pairing
// gets that host's 8-bit kind. The channel order follows the host as well, ARGB for one and BGRA
// for the other.
PixelKind KindFor(const RenderSetup& setup) {
  if (setup.app == HostApp::PremierePro)
    return setup.depth == Depth::F32 ? PixelKind::BGRA32f : PixelKind::BGRA8;
  return setup.depth == Depth::U16 ? PixelKind::ARGB16 : PixelKind::ARGB8;
}

// WHAT completes the phrase "failed ...", so callers pass a noun such as "global setup".
void Check(const headless::CallResult& r, const std::string& what, const std::string& path) {
  if (r.err != PF_Err_NONE)
    throw RunError("the module " + Quoted(path) + " failed " + what + " with error " +
                   ErrorName(r.err) + ": rebuild it, or point --module at a working Ovalith.so");
}

}  // namespace

// Fills two things in one pass: the raw numbers in d.registered, from which the key table is
// built, and the texts meant for display. KEY may be null, and is when called from
// DescribeRegistrations, because no table exists yet at that point; a popup then shows its default
// as a number and has no range text.
ParamDescription DescribeParam(int index, const PF_ParamDef& def, const KeySpec* key) {
  ParamDescription d;
  RegisteredParam& r = d.registered;
  r.index = index;
  r.type = def.param_type;
  switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER:
      d.kind = "slider";
      r.validMin = def.u.fs_d.valid_min;
      r.validMax = def.u.fs_d.valid_max;
      r.dephault = def.u.fs_d.dephault;
      d.defaultText = FormatNumber(def.u.fs_d.dephault);
      d.defaultValue = def.u.fs_d.dephault;
      d.rangeText =
          FormatNumber(def.u.fs_d.valid_min) + " to " + FormatNumber(def.u.fs_d.valid_max);
      d.min = def.u.fs_d.valid_min;
      d.max = def.u.fs_d.valid_max;
      return d;
    case PF_Param_POPUP: {
      d.kind = "popup";
      const int c = def.u.pd.dephault;
      r.dephault = c;
      r.choiceCount = def.u.pd.num_choices;
      r.choices = def.u.pd.u.namesptr ? def.u.pd.u.namesptr : "";
      // Popup values count from 1, so default 2 reads names[1]; a default outside the key's
      // choices is shown as its number.
      d.defaultText =
          key && c >= 1 && c <= key->choiceCount ? key->names[c - 1] : std::to_string(c);
      d.defaultValue = d.defaultText;
      for (int i = 0; key && i < key->choiceCount; ++i)
        d.rangeText += std::string(i ? "|" : "") + key->names[i];
      d.choices = ChoiceLabels(def);
      return d;
    }
    case PF_Param_CHECKBOX:
      d.kind = "checkbox";
      r.dephault = def.u.bd.dephault;
      d.defaultText = def.u.bd.dephault ? "on" : "off";
      d.defaultValue = def.u.bd.dephault != 0;
      d.rangeText = "on|off";
      return d;
    case PF_Param_POINT:
      d.kind = "point";
      // Point defaults are percentages in 16.16 fixed point: a raw 3276800 is 3276800 / 65536 =
      // 50, shown as "50%".
      r.dephault = FIX_2_FLOAT(def.u.td.x_dephault);
      r.dephaultY = FIX_2_FLOAT(def.u.td.y_dephault);
      d.defaultText = FormatNumber(r.dephault) + "%," + FormatNumber(r.dephaultY) + "%";
      d.defaultValue = {r.dephault, r.dephaultY};
      d.rangeText = "X,Y layer pixels or %";
      return d;
    case PF_Param_ANGLE:
      d.kind = "angle";
      r.dephault = FIX_2_FLOAT(def.u.ad.dephault);
      d.defaultText = FormatNumber(r.dephault);
      d.defaultValue = r.dephault;
      d.rangeText = "degrees";
      return d;
    case PF_Param_GROUP_START:
      d.kind = "group";
      break;
    case PF_Param_GROUP_END:
      d.kind = "group end";
      break;
    case PF_Param_LAYER:
      d.kind = "layer";
      break;
    default:
      break;
  }
  // Only groups, layers and unknown types get here; they have no default, so the value takes the
  // text that was left unset.
  d.defaultValue = d.defaultText;
  return d;
}

// Ids count from 1, so id 5 is "rotation" at entry 4, and anything outside 1 to 10 gives null. The
// array is static, so the pointer stays valid.
const HandleInfo* HandleOf(int id) {
  static constexpr HandleInfo kHandles[10] = {
      {"top_left", "Top-left corner", "Width, Height"},
      {"top_right", "Top-right corner", "Width, Height"},
      {"bottom_left", "Bottom-left corner", "Width, Height"},
      {"bottom_right", "Bottom-right corner", "Width, Height"},
      {"rotation", "Rotation", "Angle"},
      {"feather_left", "Feather, left edge", "Feather"},
      {"feather_right", "Feather, right edge", "Feather"},
      {"feather_top", "Feather, top edge", "Feather"},
      {"feather_bottom", "Feather, bottom edge", "Feather"},
      {"mix", "Mix", "Mix"},
  };
  return id >= 1 && id <= 10 ? &kHandles[id - 1] : nullptr;
}

// The option wins over the environment variable, and that over the candidates. The first two are
// returned untested, so a wrong path given by the user fails in LoadModule under its own name
// instead of being quietly replaced by another module.
std::string ModulePath(const std::string& option) {
  if (!option.empty()) return option;
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("OVALITH_MODULE"); env && *env) return env;
  const std::vector<std::string> candidates = ModuleCandidates();
  for (const std::string& c : candidates)
    if (::access(c.c_str(), R_OK) == 0) return c;
  // None there: the first (installed) place, so that the message names where it belongs.
  return candidates.empty() ? "Ovalith.so" : candidates.front();
}

// The host here serves only to collect the registrations. The key table copies names, labels and
// numbers into its own storage, so it does not depend on this host, which is gone on return.
LoadedModule LoadModule(const std::string& path) {
  std::shared_ptr<headless::Module> module;
  try {
    module = headless::Module::Load(path);
  } catch (const headless::LoadError& e) {
    throw RunError(std::string(e.what()) +
                   "; build the module (cmake --build build) or point --module or "
                   "OVALITH_MODULE at Ovalith.so");
  }
  // The key table takes its ranges, defaults and labels from what the module registers.
  headless::Host host(module, HostApp::AfterEffects);
  Check(host.GlobalSetup(), "global setup", module->path());
  Check(host.ParamsSetup(), "parameter setup", module->path());
  std::string why;
  KeyTable keys = KeyTable::Build(DescribeRegistrations(host), why);
  if (!why.empty())
    throw RunError("the module " + Quoted(module->path()) + " does not match this command: " + why +
                   "; build the command and the module from the same sources");
  return {std::move(module), std::move(keys)};
}

// The loaded table was made from registrations under After Effects, and a module can register
// differently under another host. The check is therefore made again for APP, before any value is
// sent by index.
std::unique_ptr<headless::Host> NewHost(const LoadedModule& loaded, HostApp app) {
  const std::shared_ptr<headless::Module>& module = loaded.module;
  auto host = std::make_unique<headless::Host>(module, app);
  Check(host->GlobalSetup(), "global setup", module->path());
  Check(host->ParamsSetup(), "parameter setup", module->path());
  if (const std::string why = CheckAgainstModule(DescribeRegistrations(*host)); !why.empty())
    throw RunError("the module " + Quoted(module->path()) + " does not match this command: " + why +
                   "; build the command and the module from the same sources");
  return host;
}

std::vector<RegisteredParam> DescribeRegistrations(const headless::Host& host) {
  std::vector<RegisteredParam> registered;
  const auto& regs = host.Registrations();
  // Registration i belongs to parameter i + 1, since index 0 is the input layer; Build looks up
  // its keys by that index.
  for (size_t i = 0; i < regs.size(); ++i)
    registered.push_back(DescribeParam(static_cast<int>(i) + 1, regs[i].def, nullptr).registered);
  return registered;
}

std::string SetupName(const RenderSetup& setup) {
  const char* app = setup.app == HostApp::PremierePro ? "Premiere Pro" : "After Effects";
  return std::string(app) + " " + DepthName(setup.depth) +
         (setup.depth == Depth::F32 ? "" : "-bit");
}

// Writes every key, not only the changed ones, so a host used for several renders keeps no key's
// value from the one before.
void ApplySettings(headless::Host& host, const KeyTable& keys, const Settings& s,
                   const RenderSetup& setup) {
  // Also keeps the divisions below away from zero when the factor is 0 or negative.
  const int n = std::max(setup.downsample, 1);
  host.SetDownsample({1, static_cast<A_u_long>(n)}, {1, static_cast<A_u_long>(n)});
  host.SetPixelAspect(setup.par);
  host.SetThreadCount(setup.threads);
  for (const KeySpec& k : keys) {
    if (k.kind != Kind::Point) {
      host.SetValue(k.index, s.value[k.index]);
      continue;
    }
    // The host's reading of the 50 % default, at full resolution.
    const double x = s.origin ? (*s.origin)[0] : setup.fullWidth * k.dephault / 100.0;
    const double y = s.origin ? (*s.origin)[1] : setup.fullHeight * k.dephaultY / 100.0;
    host.SetPoint(k.index, x / n, y / n);
  }
}

// The way back from a parameter definition to Settings. Values are taken without the range checks
// of SetFromText, and an index that has no key is ignored.
void StoreValue(const KeyTable& keys, Settings& s, int index, const PF_ParamDef& def) {
  const KeySpec* k = keys.AtIndex(index);
  if (!k) return;
  switch (k->kind) {
    case Kind::Popup:
      s.value[index] = def.u.pd.value;
      break;
    case Kind::Checkbox:
      // Reduced to 0 or 1, the same two values SetFromText stores.
      s.value[index] = def.u.bd.value != 0;
      break;
    case Kind::Float:
      s.value[index] = def.u.fs_d.value;
      break;
    case Kind::Angle:
      s.value[index] = FIX_2_FLOAT(def.u.ad.value);
      break;
    case Kind::Point:
      // Nothing here undoes the division by the downsample factor in ApplySettings, so the point
      // stays in the scale the definition holds.
      s.origin = {FIX_2_FLOAT(def.u.td.x_value), FIX_2_FLOAT(def.u.td.y_value)};
      break;
  }
}

void LoadWorld(headless::Frame& in, const Image& input, const RenderSetup& setup) {
  if (setup.color && setup.color->Active()) {
    // The conversion works in place, so it gets a copy; INPUT belongs to the caller and stays
    // unchanged. Without an active conversion the copy is saved.
    Image working = input;
    setup.color->ToWorking(working);
    headless::FromRgba(in, working.bytes.data());
  } else {
    headless::FromRgba(in, input.bytes.data());
  }
}

// Mirrors LoadWorld in reverse order: pixels leave the host's layout first, then the colour
// conversion runs on RESULT in place. RESULT has to be allocated at its full size beforehand,
// since only its data pointer is passed.
void UnloadWorld(const headless::Frame& out, Image& result, const RenderSetup& setup) {
  headless::ToRgba(out, result.bytes.data());
  if (setup.color && setup.color->Active()) setup.color->ToOutput(result);
}

// HOST should come from NewHost, already set up, and KEYS from the same module, because
// ApplySettings sends values by index. WHAT opens the error messages and names the image or job
// for the user.
Image RenderImage(headless::Host& host, const KeyTable& keys, const Image& input, const Settings& s,
                  const RenderSetup& setup, const std::string& what) {
  const PixelKind kind = KindFor(setup);
  const A_long w = input.width, h = input.height;
  headless::Frame in(kind, w, h), out(kind, w, h);
  LoadWorld(in, input, setup);
  ApplySettings(host, keys, s, setup);
  const headless::CallResult r = host.Render(in, out);
  if (r.err != PF_Err_NONE) {
    // A cancelled render says nothing against the chosen host or depth, so it gets a message
    // without that advice.
    if (r.err == PF_Interrupt_CANCEL) throw RunError(what + ": render cancelled");
    throw RunError(what + ": the module reported error " + ErrorName(r.err) + " rendering as " +
                   SetupName(setup) + "; try another --host or --depth");
  }

  Image result(w, h, setup.depth);
  // The module's output does not carry these flags, so they come from the input, and are in place
  // before UnloadWorld passes the image to the colour conversion.
  result.hasAlpha = input.hasAlpha;
  result.unassociatedAlpha = input.unassociatedAlpha;
  UnloadWorld(out, result, setup);
  return result;
}

// Makes no check against the key names, so a module that LoadModule would refuse for its
// parameters can still be described.
ModuleInfo ReadModuleInfo(const std::shared_ptr<headless::Module>& module) {
  ModuleInfo info;
  info.path = module->path();
  headless::Host host(module, HostApp::AfterEffects);
  const headless::CallResult about = host.About();
  Check(about, "the about request", info.path);
  // return_msg is a fixed-size array; strnlen keeps the read inside it even if no terminator was
  // written.
  info.about.assign(about.out.return_msg,
                    strnlen(about.out.return_msg, sizeof about.out.return_msg));
  // The message may separate its lines with carriage returns, which a terminal would print over
  // one another.
  std::replace(info.about.begin(), info.about.end(), '\r', '\n');
  const headless::CallResult setup = host.GlobalSetup();
  Check(setup, "global setup", info.path);
  info.version = setup.out.my_version;
  info.flags = setup.out.out_flags;
  Check(host.ParamsSetup(), "parameter setup", info.path);
  info.params = host.Registrations();
  return info;
}

// The number is always given and the name only when it is listed here, so an unfamiliar code still
// reaches the user.
std::string ErrorName(PF_Err err) {
  const char* name = nullptr;
  switch (err) {
    case PF_Err_OUT_OF_MEMORY:
      name = "PF_Err_OUT_OF_MEMORY";
      break;
    case PF_Err_INTERNAL_STRUCT_DAMAGED:
      name = "PF_Err_INTERNAL_STRUCT_DAMAGED";
      break;
    case PF_Err_INVALID_INDEX:
      name = "PF_Err_INVALID_INDEX";
      break;
    case PF_Err_UNRECOGNIZED_PARAM_TYPE:
      name = "PF_Err_UNRECOGNIZED_PARAM_TYPE";
      break;
    case PF_Err_INVALID_CALLBACK:
      name = "PF_Err_INVALID_CALLBACK";
      break;
    case PF_Err_BAD_CALLBACK_PARAM:
      name = "PF_Err_BAD_CALLBACK_PARAM";
      break;
    case PF_Interrupt_CANCEL:
      name = "PF_Interrupt_CANCEL";
      break;
    default:
      break;
  }
  return std::to_string(err) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace ovalith
