/*
 * Holds what the preview page edits: the parameters' values and keys, the frame shown, the
 * selected handle and a drag in progress. animation_ is the source and settings_ its values at
 * frame_, so a change goes into animation_, Evaluate() derives settings_ again and version_ goes
 * up. Mouse events load settings_ into eventHost_, run the module's own click or drag code through
 * ui_ and store what it wrote. Most public methods end in StateLocked(), which redraws the
 * controls and answers the whole state as JSON. The public methods take stateMutex_ themselves,
 * and the private helpers count on it being held.
 */
#include "cli/preview/PreviewSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/files/Errors.h"
#include "cli/module/Presets.h"
#include "cli/preview/PreviewTrack.h"

namespace ovalith {
namespace {

using nlohmann::json;

// A handle for the page: the module's own by its id, or the host's control of the origin,
// which the panel labels ORIGINLABEL.
json HandleJson(A_long id, const std::string& originLabel = "") {
  if (id == PreviewSession::kOriginHandle)
    return {{"id", id}, {"name", "origin"}, {"label", originLabel}, {"changes", originLabel}};
  const HandleInfo* h = HandleOf(id);
  // An id that HandleOf has no entry for comes out as id 0 alone, whatever number was asked, so a
  // reader cannot count on a name or label being there.
  if (!h) return {{"id", 0}};
  return {{"id", id}, {"name", h->name}, {"label", h->label}, {"changes", h->changes}};
}

// The page's names of the kinds: the group's ends apart, what it has no control for "other".
const char* PageType(const ParamDescription& d) {
  // Copied into a string so that == compares the text; on the bare pointer it would compare
  // addresses.
  const std::string kind = d.kind;
  if (kind == "group") return "group_start";
  if (kind == "group end") return "group_end";
  if (kind == "layer" || kind == "unknown") return "other";
  return d.kind;
}

// Turns each stroke into an object whose path is a list of small arrays, a letter first and its
// numbers after: a line to (3, 4) becomes ["L", 3, 4]. Coordinates go out as the module gave them,
// with no scaling here.
json StrokesJson(const headless::DisplayList& list) {
  json strokes = json::array();
  for (const headless::StrokeRecord& s : list.strokes) {
    json path = json::array();
    for (const headless::PathCommand& c : s.path) {
      switch (c.op) {
        case headless::PathCommand::MoveTo:
          path.push_back({"M", c.x, c.y});
          break;
        case headless::PathCommand::LineTo:
          path.push_back({"L", c.x, c.y});
          break;
        case headless::PathCommand::AddArc:
          path.push_back({"A", c.x, c.y, c.radius, c.start, c.sweep});
          break;
        case headless::PathCommand::Close:
          path.push_back({"Z"});
          break;
      }
    }
    json stroke = {{"theme", s.theme}, {"path", std::move(path)}};
    // A themed stroke carries no colour or width of its own, only whether it is the shadow; the
    // reader has to supply the rest.
    if (s.theme) {
      stroke["shadow"] = s.shadow;
    } else {
      stroke["color"] = {s.color.red, s.color.green, s.color.blue, s.color.alpha};
      stroke["width"] = s.width;
    }
    strokes.push_back(std::move(stroke));
  }
  return strokes;
}

// Places where the module draws a handle: the centres of its circles and of its small closed
// outlines (corner squares, the mix marker). Which handle each one is, the module's own hit
// test says.
std::vector<std::pair<float, float>> HandlePlaces(const headless::DisplayList& list) {
  constexpr float kSmall = 16;  // wider than any handle the module draws, below any window
  std::vector<std::pair<float, float>> places;
  for (const headless::StrokeRecord& s : list.strokes) {
    // The box starts inside out, so the first point sets all four sides.
    float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
    bool closed = false, points = false;
    for (const headless::PathCommand& c : s.path) {
      // An arc counts whatever its radius or sweep; a place that is no handle does no harm, since
      // the caller asks the hit test about each one.
      if (c.op == headless::PathCommand::AddArc) places.emplace_back(c.x, c.y);
      if (c.op == headless::PathCommand::Close) closed = true;
      if (c.op == headless::PathCommand::MoveTo || c.op == headless::PathCommand::LineTo) {
        x0 = std::min(x0, c.x), x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
        points = true;
      }
    }
    // The points flag matters: for an outline that closes without a point, x1 - x0 is hugely
    // negative and would pass the size test. A square from (10, 20) to (16, 26) gives the place
    // (13, 23).
    if (closed && points && x1 - x0 <= kSmall && y1 - y0 <= kSmall)
      places.emplace_back((x0 + x1) / 2, (y0 + y1) / 2);
  }
  return places;
}

// A value as the panel shows it, `digits` decimals, without the zeros the panel pads with:
// 1162.9956 at one decimal is 1163. The page rounds with toFixed, which takes the double's exact
// decimal expansion and rounds a half away from zero (300.25 is 300.3, where printf says
// 300.2), so the expansion is rounded here by hand.
std::string Shown(double v, int digits) {
  // Infinity and NaN print without a decimal point, and the digit arithmetic below needs one.
  if (!std::isfinite(v)) return FormatNumber(v);
  // The upper bound keeps the digit looked at below well within the 60 that are printed; ShownKey
  // asks for two more than a key's own precision and may reach it.
  digits = std::clamp(digits, 0, 6);
  char buf[400];  // any finite double, exactly: 309 digits before the point, 60 after
  // The sign is left out here and put back at the end, so that rounding up the digits means
  // rounding away from zero for negative values too.
  std::snprintf(buf, sizeof buf, "%.60f", std::fabs(v));
  std::string text = buf;
  const size_t dot = text.find('.');
  // The first digit dropped decides alone: 300.25 at one decimal drops a 5, so 300.2 goes up to
  // 300.3.
  const bool up = text[dot + 1 + static_cast<size_t>(digits)] >= '5';
  // With no decimals the point goes as well, so the text ends in the units digit.
  text.erase(digits ? dot + 1 + static_cast<size_t>(digits) : dot);
  if (up) {
    // Carries the one through trailing nines, stepping over the point. 9.96 at one decimal is cut
    // to 9.9; both nines turn to 0, i reaches 0 and a 1 is put in front: 10.0, shown as 10.
    size_t i = text.size();
    while (i > 0 && (text[i - 1] == '9' || text[i - 1] == '.'))
      if (text[--i] == '9') text[i] = '0';
    if (i == 0)
      text.insert(0, "1");
    else
      ++text[i - 1];
  }
  // Zeros are stripped only behind a point; without this test 1200 at no decimals would become 12.
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value that rounds to nothing shows as 0, not -0: -0.04 at one decimal is cut
  // to 0.0 and then to 0.
  return v < 0 && text != "0" ? "-" + text : text;
}

// A key's value as the panel shows it, a percentage as given.
// A percentage keeps two decimals more than the panel's pixels: a hundredth of a percent of the
// layer stays within a few tenths of a pixel.
std::string ShownKey(const KeySpec& k, const KeyValue& v, int digits) {
  // Only these three kinds hold numbers that need rounding for show; the others have their own
  // text form.
  if (k.kind != Kind::Float && k.kind != Kind::Angle && k.kind != Kind::Point)
    return FormatKeyValue(k, v);
  const auto one = [&](int i) {
    return v.percent[i] ? Shown(v.v[i], digits + 2) + "%" : Shown(v.v[i], digits);
  };
  return k.kind == Kind::Point ? one(0) + "," + one(1) : one(0);
}

// Mouse events take whole pixels while drawings are in fractions, so a place is rounded to the
// nearest pixel: (100.4, 50.6) becomes (100, 51).
PF_Point Whole(float x, float y) {
  return {static_cast<A_long>(std::lround(x)), static_cast<A_long>(std::lround(y))};
}

// A key's interpolation when the page puts one: popups and checkboxes only hold.
Interpolation NewKeyInterpolation(const KeySpec& k) {
  return k.kind == Kind::Popup || k.kind == Kind::Checkbox ? Interpolation::Hold
                                                           : Interpolation::Linear;
}

// SRC's values and keys of SPEC into DST.
void CopyTrack(const Animation& src, Animation& dst, const KeySpec& spec) {
  // The plain value and the keys are copied apart, each if there is one; a parameter with neither
  // leaves DST untouched.
  if (const std::optional<KeyValue> v = src.ValueOf(spec)) dst.SetValue(spec, *v);
  for (const ParamKey& k : src.KeysOf(spec)) dst.SetKey(spec, k, true);
}

}  // namespace

// Lives from the click that takes a handle to the release, a cancel or a failed step. A null
// gesture_ means no drag, which is what Set, Reset, GoTo, SetKeyHere and Nudge test before they go
// on. Only the origin's control uses from and click; a module handle's drag is tracked by ui_.
struct PreviewSession::Gesture {
  Animation before;  // the values the click found, for Cancel
  A_long handle = 0;
  // A drag of the origin's own control: where the origin was and where the click took it.
  std::array<double, 2> from{};
  PF_Point click{};
};

PreviewSession::PreviewSession(const LoadedModule& module, PreviewSource source, Settings start)
    : PreviewSession(module, std::move(source), Animation::Of(module.keys, start)) {}

PreviewSession::PreviewSession(const LoadedModule& module, PreviewSource source, Animation start)
    : keys_(module.keys), source_(std::move(source)), animation_(std::move(start)) {
  const Image& img = source_.image;
  if (img.width < 1 || img.height < 1 || img.width > 32767 || img.height > 32767)
    throw UsageError("the layer is " + std::to_string(img.width) + "x" +
                     std::to_string(img.height) +
                     ": the preview takes layers from 1x1 to 32767x32767 pixels");
  source_.setup.fullWidth = img.width;
  source_.setup.fullHeight = img.height;
  source_.setup.downsample = 1;
  eventSetup_ = source_.setup;
  // A still has a timeline of the single frame 0, so the clamp below and the range test in GoTo
  // work for it without a case of their own.
  if (!source_.frames) source_.first = source_.last = source_.start = 0;
  frame_ = inputFrame_ = std::clamp(source_.start, source_.first, source_.last);
  // Needs frame_ and the layer's size, both settled above; settings_ has no values of the session
  // before this.
  Evaluate();

  eventHost_ = NewHost(module, source_.setup.app);
  eventHost_->SetLayerSize(img.width, img.height);
  drawing_ = std::make_unique<headless::Drawing>(*eventHost_);
  window_ = std::make_unique<headless::EventWindow>();
  probeWindow_ = std::make_unique<headless::EventWindow>();
  // Makes the first ui_, so eventHost_ and window_ must exist by now.
  ForgetGesture();
  // A second interaction with a window of its own: Hover and Nudge can try clicks on it without
  // touching the drag that ui_ may be tracking.
  probe_ = std::make_unique<headless::Interaction>(*eventHost_, *probeWindow_);

  renderHost_ = NewHost(module, source_.setup.app);

  // The page shows points and angles at one decimal, sliders at their registered precision.
  digits_.fill(1);
  // The registrations count from 0 and the keys' indexes from 1, hence the - 1 for the label and
  // the + 1 into digits_ below.
  const auto& regs = eventHost_->Registrations();
  const KeySpec* origin = keys_.Find("origin");
  originLabel_ = origin && static_cast<size_t>(origin->index) <= regs.size()
                     ? regs[static_cast<size_t>(origin->index) - 1].def.name
                     : "Point of origin";
  for (size_t i = 0; i < regs.size() && i + 1 < digits_.size(); ++i)
    if (regs[i].def.param_type == PF_Param_FLOAT_SLIDER)
      digits_[i + 1] = regs[i].def.u.fs_d.precision;
}

PreviewSession::~PreviewSession() = default;

json PreviewSession::Describe() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  json params = json::array();
  const auto& regs = eventHost_->Registrations();
  for (size_t i = 0; i < regs.size(); ++i) {
    const PF_ParamDef& def = regs[i].def;
    const int index = static_cast<int>(i) + 1;
    // Null for a parameter that has no key; the page then gets a null "key" for it.
    const KeySpec* key = keys_.AtIndex(index);
    const ParamDescription d = DescribeParam(index, def, key);
    const RegisteredParam& r = d.registered;
    json p = {{"index", index},
              {"key", key ? json(key->key) : json()},
              {"label", def.name},
              {"type", PageType(d)}};
    // What the panel draws its controls with beyond the description: a slider's own range and
    // precision, a checkbox's text, and the defaults as numbers (a point's in layer pixels).
    switch (def.param_type) {
      case PF_Param_FLOAT_SLIDER:
        p["valid_min"] = *d.min;
        p["valid_max"] = *d.max;
        p["slider_min"] = def.u.fs_d.slider_min;
        p["slider_max"] = def.u.fs_d.slider_max;
        p["precision"] = def.u.fs_d.precision;
        p["default"] = r.dephault;
        break;
      case PF_Param_POPUP:
        p["choices"] = d.choices;
        p["default"] = static_cast<int>(r.dephault);
        break;
      case PF_Param_CHECKBOX:
        p["text"] = def.u.bd.u.nameptr ? def.u.bd.u.nameptr : "";
        p["default"] = static_cast<int>(r.dephault);
        break;
      case PF_Param_POINT:
        // A point's default is registered as a percentage of the layer: 50 on a width of 1920
        // gives 960.
        p["default"] = {source_.image.width * r.dephault / 100.0,
                        source_.image.height * r.dephaultY / 100.0};
        break;
      case PF_Param_ANGLE:
        p["default"] = r.dephault;
        break;
      default:
        break;
    }
    // Limits for points and angles come from the key table, the same ones MoveOrigin clamps to for
    // the origin.
    if (key && (key->kind == Kind::Point || key->kind == Kind::Angle)) {
      p["valid_min"] = key->min;
      p["valid_max"] = key->max;
    }
    params.push_back(std::move(p));
  }
  return {{"name", source_.name},
          {"width", source_.image.width},
          {"height", source_.image.height},
          {"setup", SetupName(source_.setup)},
          {"par", {source_.setup.par.num, source_.setup.par.den}},
          {"drag_scale", DragScale()},
          {"threads", renderHost_->ThreadCount()},
          {"timeline", source_.frames ? json{{"first", source_.first},
                                             {"last", source_.last},
                                             {"clip", source_.clip},
                                             {"rate", {source_.rateNum, source_.rateDen}}}
                                      : json()},
          {"handles",
           [] {
             // Starts at 1 because 0 stands for no handle.
             json h = json::array();
             for (A_long id = 1; id <= 10; ++id) h.push_back(HandleJson(id));
             return h;
           }()},
          {"params", std::move(params)}};
}

// Both windows take the same view, so that what Hover finds under the pointer is what a click at
// that spot would take. Call it before anything that draws or hit-tests, since coordinates from
// the page are meant at its zoom.
void PreviewSession::SetViewLocked(double zoom) {
  headless::View v;
  v.zoom = std::clamp(zoom, 0.01, 16.0);
  window_->SetView(v);
  probeWindow_->SetView(v);
}

// Writes the state as command line options. A keyed parameter gives one option per key, so a key
// of 300.25 at frame 12 reads --set KEY@12=300.3 at one decimal; one without keys gives an option
// only if it is away from its default.
std::string PreviewSession::SetLine() const {
  const Settings defaults = keys_.Defaults();
  std::string line;
  for (const KeySpec& k : keys_) {
    if (animation_.IsKeyed(k)) {
      for (const ParamKey& key : animation_.KeysOf(k)) {
        line += (line.empty() ? "" : " ") + std::string("--set ") + k.key + "@" +
                std::to_string(key.frame) + "=" + ShownKey(k, key.value, digits_[k.index]);
        // The interpolation is named only where it differs from what a new key of this kind gets.
        if (key.interpolation != NewKeyInterpolation(k))
          line += std::string(":") + InterpolationName(key.interpolation);
      }
      continue;
    }
    // An origin counts as soon as one is set, even at the default place; the other kinds are
    // compared by value.
    const bool differs = k.kind == Kind::Point
                             ? settings_.origin.has_value()
                             : settings_.value[k.index] != defaults.value[k.index];
    if (!differs) continue;
    std::string value;
    // settings_ holds pixels only, so a percentage has to come from animation_: 50% of a layer
    // 1920 wide would otherwise be written as 960.
    const std::optional<KeyValue> given = animation_.ValueOf(k);
    if (given && (given->percent[0] || given->percent[1]))
      value = ShownKey(k, *given, digits_[k.index]);  // a percentage as the user gave it
    else if (k.kind == Kind::Point)
      value = Shown((*settings_.origin)[0], digits_[k.index]) + "," +
              Shown((*settings_.origin)[1], digits_[k.index]);
    else if (k.kind == Kind::Float || k.kind == Kind::Angle)
      value = Shown(settings_.value[k.index], digits_[k.index]);
    else
      value = FormatValue(settings_, k);
    line += (line.empty() ? "" : " ") + std::string("--set ") + k.key + "=" + value;
  }
  return line;
}

// Not const, because it loads the values into eventHost_ and has the module draw. The caller holds
// stateMutex_ and has set the view, as the overlay is drawn at the window's zoom.
json PreviewSession::StateLocked() {
  json values = json::object();
  for (const KeySpec& k : keys_) {
    if (k.kind == Kind::Point) {
      const double x =
          settings_.origin ? (*settings_.origin)[0] : source_.image.width * k.dephault / 100;
      const double y =
          settings_.origin ? (*settings_.origin)[1] : source_.image.height * k.dephaultY / 100;
      // "set" tells an origin that was given from the default place, which "value" alone cannot.
      values[k.key] = {{"text", FormatNumber(x) + "," + FormatNumber(y)},
                       {"value", {x, y}},
                       {"set", settings_.origin.has_value()}};
    } else {
      values[k.key] = {{"text", FormatValue(settings_, k)}, {"value", settings_.value[k.index]}};
    }
    if (animation_.IsKeyed(k)) {
      json keys = json::array();
      for (const ParamKey& key : animation_.KeysOf(k))
        keys.push_back(
            {{"frame", key.frame}, {"interpolation", InterpolationName(key.interpolation)}});
      values[k.key]["keys"] = std::move(keys);
      if (k.kind == Kind::Point) values[k.key]["path"] = OriginPath();
    }
  }
  // The values go in before the draw, otherwise the controls would show where they were at the
  // last event.
  LoadEventHost();
  drawing_->Reset();
  const headless::EventReport drawn = ui_->Draw();
  // The origin's control is the host's and not the module's, so it is drawn into a list of its own
  // and sent apart from the module's strokes.
  headless::DisplayList host;
  headless::DrawPointControl(*window_, OriginShown()[0], OriginShown()[1], host);
  json overlay = {{"zoom", window_->view().zoom},
                  {"strokes", StrokesJson(drawing_->list())},
                  {"host", StrokesJson(host)}};
  // A failed draw is reported beside the values instead of thrown, so a change already stored
  // still reaches the page.
  if (drawn.err != PF_Err_NONE)
    overlay["error"] = "the module failed to draw its controls: error " + ErrorName(drawn.err);
  return {{"version", version_},
          {"values", std::move(values)},
          {"set_line", SetLine()},
          {"selected", HandleJson(selected_, originLabel_)},
          {"dragging", gesture_ != nullptr},
          {"frame", frame_},
          {"overlay", std::move(overlay)}};
}

json PreviewSession::State(double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  SetViewLocked(zoom);
  return StateLocked();
}

// S must be an edited copy of settings_, because StoreChanges finds the changes by comparing the
// two. The version goes up even if nothing differs.
void PreviewSession::Commit(const Settings& s) {
  StoreChanges(s);
  ++version_;
}

std::array<double, 2> PreviewSession::OriginShown() const {
  const KeySpec* origin = keys_.Find("origin");
  return settings_.origin.value_or(
      std::array<double, 2>{source_.image.width * origin->dephault / 100,
                            source_.image.height * origin->dephaultY / 100});
}

// The comparison comes after the clamp, so a drag that goes on beyond the limit makes no new
// versions. An origin not yet set is stored even when it lands on the default place, which makes
// it a given one.
void PreviewSession::MoveOrigin(std::array<double, 2> to) {
  const KeySpec* origin = keys_.Find("origin");
  Settings s = settings_;
  // Within what the 16.16 point holds.
  for (double& v : to) v = std::clamp(v, origin->min, origin->max);
  if (to == OriginShown() && settings_.origin) return;  // a click that did not move it
  s.origin = to;
  Commit(s);
}

// Must follow each change of animation_ or frame_; without it the overlay, the events and the next
// StoreChanges would work from the old values.
void PreviewSession::Evaluate() {
  settings_ = animation_.At(static_cast<double>(frame_), source_.image.width, source_.image.height);
}

// Turns a value in pixels back into the form its parameter is kept in, so that dragging something
// given in percent does not turn it into pixels.
KeyValue PreviewSession::ValueFor(const KeySpec& k, const Settings& s) const {
  KeyValue v;
  if (k.kind == Kind::Point)
    v.v = s.origin.value_or(std::array<double, 2>{source_.image.width * k.dephault / 100,
                                                  source_.image.height * k.dephaultY / 100});
  else
    v.v[0] = s.value[k.index];
  // A value given as a percentage of the layer stays one.
  std::optional<KeyValue> like = animation_.ValueOf(k);
  // For a keyed parameter the first key decides whether the new value is a percentage, ahead of
  // the plain value.
  const std::vector<ParamKey>& keys = animation_.KeysOf(k);
  if (!keys.empty()) like = keys.front().value;
  if (like && TakesPercent(k)) {
    for (int i = 0; i < 2; ++i) {
      if (!like->percent[i]) continue;
      // A point's y and the height parameter are measured against the layer's height, the rest
      // against its width: 270 on a layer 1080 high becomes 25%, and 960 on a width of 1920
      // becomes 50%.
      const bool ofHeight = i == 1 || k.index == PARAM_HEIGHT;
      v.v[i] = v.v[i] * 100 / (ofHeight ? source_.image.height : source_.image.width);
      v.percent[i] = true;
    }
  }
  return v;
}

void PreviewSession::StoreChanges(const Settings& s) {
  for (const KeySpec& k : keys_) {
    // Only what differs is written. Storing the rest too would put a key at this frame on every
    // animated parameter whenever one of them is edited.
    const bool changed = k.kind == Kind::Point ? s.origin != settings_.origin
                                               : s.value[k.index] != settings_.value[k.index];
    if (!changed) continue;
    const KeyValue v = ValueFor(k, s);
    if (animation_.IsKeyed(k)) {
      ParamKey key;
      key.frame = frame_;
      key.value = v;
      key.interpolation = NewKeyInterpolation(k);
      // A key already on this frame keeps its interpolation; only its value is replaced.
      for (const ParamKey& old : animation_.KeysOf(k))
        if (old.frame == frame_) key.interpolation = old.interpolation;
      animation_.SetKey(k, key, true);
    } else {
      animation_.SetValue(k, v);
    }
  }
  Evaluate();
}

// Needed before each draw, click or drag step, as the module works from the host's parameters and
// not from settings_.
void PreviewSession::LoadEventHost() { ApplySettings(*eventHost_, keys_, settings_, eventSetup_); }

// All writes of one event are gathered in a copy and stored together, so a drag that moves several
// parameters counts as one version; an event that wrote nothing makes none.
void PreviewSession::TakeWrites(const headless::EventReport& r) {
  if (r.written.empty()) return;
  Settings s = settings_;
  for (const headless::ParamWrite& w : r.written) StoreValue(keys_, s, w.index, w.value);
  StoreChanges(s);
  ++version_;
}

// Values that the drag has stored so far stay; Cancel puts the old ones back itself before calling
// this.
void PreviewSession::ForgetGesture() {
  // The module keeps nothing between events, so a fresh click record is a drag forgotten.
  ui_ = std::make_unique<headless::Interaction>(*eventHost_, *window_);
  gesture_.reset();
}

json PreviewSession::Set(const std::string& text, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) throw UsageError("a drag is in progress: release the button first");
  // The text is read into a copy: if it is refused, the throw comes before Commit and the session
  // is as it was.
  Settings s = settings_;
  try {
    LoadPresetText(keys_, s, text, "Not applied");
  } catch (const RunError& e) {
    throw UsageError(e.what());  // not JSON, or not an object: the request's fault
  }
  Commit(s);
  selected_ = 0;  // the handle's last place no longer holds
  SetViewLocked(zoom);
  return StateLocked();
}

json PreviewSession::Reset(const std::string& key, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) throw UsageError("a drag is in progress: release the button first");
  // A value back to its default for every frame, its keys gone.
  Animation fresh(keys_);
  // An empty key resets everything. For a named one, all the other parameters are copied over and
  // that one is left out; an unknown name throws before animation_ is replaced.
  if (!key.empty()) {
    const KeySpec* spec = keys_.Find(key);
    if (!spec) throw UsageError(UnknownKeyText(key));
    for (const KeySpec& k : keys_)
      if (k.index != spec->index) CopyTrack(animation_, fresh, k);
  }
  animation_ = std::move(fresh);
  Evaluate();
  ++version_;
  SetViewLocked(zoom);
  return StateLocked();
}

json PreviewSession::Click(int x, int y, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) ForgetGesture();  // a release the page never sent: it ends where it was
  SetViewLocked(zoom);
  LoadEventHost();
  auto g = std::make_unique<Gesture>();
  g->before = animation_;
  const headless::ClickReport r = ui_->Click({x, y});
  // Thrown before selected_ is set, so a failed click leaves the selection alone.
  if (r.err != PF_Err_NONE)
    throw RunError("the module failed the click with error " + ErrorName(r.err));
  selected_ = r.handle;
  // A handle the module took without starting a drag is only selected; no gesture opens, and edits
  // stay possible.
  if (r.handle != 0 && ui_->dragging()) {
    g->handle = r.handle;
    gesture_ = std::move(g);
  } else if (r.handle == 0 && r.written.empty() &&
             headless::HitsPointControl(*window_, OriginShown()[0], OriginShown()[1], {x, y})) {
    // The module's handles come first; a click they leave near the origin takes its control.
    ForgetGesture();
    g->handle = kOriginHandle;
    g->from = OriginShown();
    g->click = {x, y};
    // Set after ForgetGesture() above, which clears gesture_ along with the module's click record.
    gesture_ = std::move(g);
    selected_ = kOriginHandle;
  }
  json out = StateLocked();
  out["handle"] = HandleJson(selected_, originLabel_);
  return out;
}

json PreviewSession::Drag(int x, int y, bool last) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_ && gesture_->handle == kOriginHandle) {
    std::array<double, 2> to{};
    // Each step starts again from the origin and click recorded at the start, not from the step
    // before, so rounding does not add up along the drag.
    headless::DragPointControl(*window_, gesture_->from[0], gesture_->from[1], gesture_->click,
                               {x, y}, &to[0], &to[1]);
    MoveOrigin(to);
    if (last) gesture_.reset();
    return StateLocked();
  }
  // Reached with no gesture at all, or with a module handle's drag that ui_ no longer tracks.
  if (!gesture_ || !ui_->dragging()) throw UsageError("no drag is in progress");
  LoadEventHost();
  const headless::EventReport r = ui_->DragStep({x, y}, last);
  if (r.err != PF_Err_NONE) {
    // The drag ends here, but what its earlier steps stored remains.
    ForgetGesture();
    throw RunError("the module failed the drag with error " + ErrorName(r.err));
  }
  TakeWrites(r);
  // The module's own record decides when the drag is over; LAST is only passed on to it.
  if (!ui_->dragging()) gesture_.reset();
  return StateLocked();
}

json PreviewSession::Cancel() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) {
    // Brings back every value and key as the click found them. It has to come before
    // ForgetGesture(), which frees the gesture holding the copy. Without a drag nothing changes
    // and the version stays.
    animation_ = gesture_->before;
    Evaluate();
    ++version_;
    ForgetGesture();
  }
  return StateLocked();
}

// Asks with a click on probe_, whose writes are never stored, so it can run during a drag. A
// module error counts as no handle, and the origin's control is tried last, in the same order as
// in Click.
json PreviewSession::Hover(int x, int y, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  SetViewLocked(zoom);
  LoadEventHost();
  const headless::ClickReport r = probe_->Click({x, y});
  A_long handle = r.err == PF_Err_NONE ? r.handle : 0;
  if (handle == 0 &&
      headless::HitsPointControl(*probeWindow_, OriginShown()[0], OriginShown()[1], {x, y}))
    handle = kOriginHandle;
  return {{"handle", HandleJson(handle, originLabel_)}};
}

json PreviewSession::Nudge(int dx, int dy, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) throw UsageError("a drag is in progress");
  if (selected_ == 0) throw UsageError("no handle is selected: click one first");
  SetViewLocked(zoom);
  if (selected_ == kOriginHandle) {
    // The origin's control moves by layer pixels, as a host nudges a point.
    MoveOrigin({OriginShown()[0] + dx, OriginShown()[1] + dy});
    return StateLocked();
  }
  LoadEventHost();
  drawing_->Reset();
  if (ui_->Draw().err != PF_Err_NONE) throw RunError("the module failed to draw its controls");
  // The drawing tells where handles are but not which ones, so each place is tried on probe_ until
  // one answers as the selected handle. Only that place is then clicked for real, which keeps
  // misses out of ui_.
  for (const auto& [fx, fy] : HandlePlaces(drawing_->list())) {
    const PF_Point at = Whole(fx, fy);
    if (probe_->Click(at).handle != selected_) continue;
    const headless::ClickReport click = ui_->Click(at);
    headless::EventReport r = click;
    // A whole drag in one step: pressed at the handle, released dx, dy further on. From (100, 51)
    // with dx 1 the release is at (101, 51). These are window pixels, unlike the layer pixels of
    // the origin's control above.
    if (click.handle == selected_) r = ui_->DragStep({at.h + dx, at.v + dy}, true);
    // Done before the results are looked at, so that no way out of here leaves a drag open.
    ForgetGesture();
    if (click.handle != selected_) break;
    if (r.err != PF_Err_NONE)
      throw RunError("the module failed the drag with error " + ErrorName(r.err));
    TakeWrites(r);
    return StateLocked();
  }
  const HandleInfo* h = HandleOf(selected_);
  throw UsageError(std::string(h ? h->label : "The handle") +
                   " cannot be reached here: another handle covers it");
}

json PreviewSession::GoTo(long long n, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) throw UsageError("a drag is in progress: release the button first");
  // The range test below would refuse this as well, since a still runs from 0 to 0; this message
  // says why.
  if (!source_.frames && n != 0)
    throw UsageError("a still has one frame: the timeline is for a clip or a sequence");
  if (n < source_.first || n > source_.last)
    throw UsageError("frame " + std::to_string(n) + " is outside the " +
                     (source_.clip ? "clip's frames " : "sequence's frames ") +
                     std::to_string(source_.first) + "-" + std::to_string(source_.last));
  // Going to the frame already shown only updates the view, so the version stays as it is.
  if (n != frame_) {
    frame_ = n;
    Evaluate();
    ++version_;
  }
  SetViewLocked(zoom);
  return StateLocked();
}

json PreviewSession::SetKeyHere(const std::string& key, bool on, double zoom) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (gesture_) throw UsageError("a drag is in progress: release the button first");
  const KeySpec* spec = keys_.Find(key);
  if (!spec) throw UsageError(UnknownKeyText(key));
  if (on) {
    ParamKey k;
    k.frame = frame_;
    // The key takes the value in force at this frame, whether it comes from other keys, a plain
    // value or the default.
    k.value = ValueFor(*spec, settings_);
    k.interpolation = NewKeyInterpolation(*spec);
    for (const ParamKey& old : animation_.KeysOf(*spec))
      if (old.frame == frame_) k.interpolation = old.interpolation;
    animation_.SetKey(*spec, k, true);
  } else if (!animation_.RemoveKey(*spec, frame_)) {
    SetViewLocked(zoom);
    return StateLocked();  // no key there: nothing changes
  }
  Evaluate();
  ++version_;
  SetViewLocked(zoom);
  return StateLocked();
}

long long PreviewSession::frame() const {
  // Requests are served on several threads, so even this single read takes the lock.
  std::lock_guard<std::mutex> lock(stateMutex_);
  return frame_;
}

std::string PreviewSession::Preset() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // settings_ knows only the numbers of the frame shown; keys and the relative form would be lost
  // if it were written instead of animation_.
  if (animation_.IsAnimated() || animation_.IsRelative()) return PresetText(animation_);
  return PresetText(keys_, settings_);
}

}  // namespace ovalith
