/*
 * Describes the effect's parameters in one constexpr table and registers them with the host. Small
 * helper functions build the rows, and a compile-time check ties their order to the parameter
 * indices. ParamsSetup walks the table, turns each row into a PF_ParamDef through FillFields, and
 * registers the custom UI once all rows are accepted. ValidRange reads the same table, so the
 * limits given to other code are the ones the sliders were registered with.
 */
#include "effect/Params.h"

#include <cstring>

#include "effect/Ovalith.h"
#include "effect/strings.h"

namespace {

// The valid range limits the values a parameter accepts, the slider range only what the slider's
// travel spans. kOffset, for example, accepts -5 to 5 while its slider runs from -1 to 1, shown
// with four decimals.
struct SliderKind {
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  A_short precision;
};
constexpr SliderKind kSize{0, 15000, 0, 15000, 1};
constexpr SliderKind kOffset{-5, 5, -1, 1, 4};
constexpr SliderKind kFactor{0, 10, 0, 2, 2};
constexpr SliderKind kMix{0, 1, 0, 1, 2};

constexpr PF_FpShort kCurveTolerance = 0.05f;
// Percent in 16.16 fixed point: 50 << 16 is 3276800, which reads as 50.0.
constexpr PF_Fixed kPointDefaultPercent = 50 << 16;  // the layer's centre

// One row per registered parameter. Fields a type does not use stay zero.
struct ParamRow {
  A_long index;
  PF_ParamType type;
  A_long label;  // string id; group ends have none
  A_long disk_id;
  PF_ParamFlags flags;
  // Set in float slider rows and null in all others, so the row's type has to be checked before
  // this is followed.
  const SliderKind* slider;
  // A double holds the small whole numbers of popups and checkboxes exactly, so FillFields can
  // cast them back without loss.
  double dephault;         // slider value, popup choice, checkbox state
  A_short num_choices;     // popups
  A_long choices;          // popups: string id of the choice string
  const A_char* box_text;  // checkboxes
};

// Carried by popups and checkboxes, which therefore take no keyframes; the other row kinds pass 0.
constexpr PF_ParamFlags CTV = PF_ParamFlag_CANNOT_TIME_VARY;

// The host counts popup choices from 1, so dephault is a choice number, not a zero-based position.
// num_choices has to agree with the number of entries in the string that choices names, since the
// host is given both.
constexpr ParamRow Popup(A_long index, A_long label, A_long disk_id, A_short num_choices,
                         A_long choices, A_long dephault) {
  return {index,   PF_Param_POPUP,   label,       disk_id, CTV,
          nullptr, double(dephault), num_choices, choices, nullptr};
}
// Rows up to the matching GroupEnd belong to this group, so starts and ends must stay paired and
// nested when rows are moved.
constexpr ParamRow GroupStart(A_long index, A_long label, A_long disk_id) {
  return {index, PF_Param_GROUP_START, label, disk_id, 0, nullptr, 0, 0, 0, nullptr};
}
constexpr ParamRow GroupEnd(A_long index, A_long disk_id) {
  return {index, PF_Param_GROUP_END, StrID_NONE, disk_id, 0, nullptr, 0, 0, 0, nullptr};
}
// The row keeps the address of kind, so it must be an object with static storage such as kSize; a
// temporary would not outlive the call.
constexpr ParamRow Slider(A_long index, A_long label, A_long disk_id, const SliderKind& kind,
                          double dephault) {
  return {index, PF_Param_FLOAT_SLIDER, label, disk_id, 0, &kind, dephault, 0, 0, nullptr};
}
constexpr ParamRow Checkbox(A_long index, A_long label, A_long disk_id, const A_char* text,
                            A_long dephault) {
  return {index, PF_Param_CHECKBOX, label, disk_id, CTV, nullptr, double(dephault), 0, 0, text};
}
// Takes no default: FillFields gives every point the same one, and likewise starts every angle at
// 0.
constexpr ParamRow Point(A_long index, A_long label, A_long disk_id) {
  return {index, PF_Param_POINT, label, disk_id, 0, nullptr, 0, 0, 0, nullptr};
}
constexpr ParamRow Angle(A_long index, A_long label, A_long disk_id) {
  return {index, PF_Param_ANGLE, label, disk_id, 0, nullptr, 0, 0, 0, nullptr};
}

// Disk ids identify stored values in saved projects: they follow history, not index order.
constexpr ParamRow kParams[] = {
    Popup(PARAM_WINDOW_TYPE, StrID_WindowType, 9, 2, StrID_WindowTypeChoices, WINDOW_ELLIPSE),
    GroupStart(PARAM_WINDOW_GROUP_START, StrID_WindowGroup, 2),
    Point(PARAM_ORIGIN, StrID_Origin, 1),
    Slider(PARAM_WIDTH, StrID_Width, 3, kSize, 1920),
    Slider(PARAM_HEIGHT, StrID_Height, 4, kSize, 1080),
    Angle(PARAM_ANGLE, StrID_Angle, 8),
    Slider(PARAM_FEATHER, StrID_Feather, 5, kSize, 100),
    Popup(PARAM_FALLOFF, StrID_Falloff, 10, 6, StrID_FalloffChoices, FALLOFF_LINEAR),
    Checkbox(PARAM_INVERT, StrID_Invert, 6, "Invert mask", 0),
    GroupEnd(PARAM_WINDOW_GROUP_END, 11),

    Slider(PARAM_IN_OFFSET, StrID_Offset, 12, kOffset, 0),
    Slider(PARAM_IN_GAMMA, StrID_Gamma, 13, kFactor, 1),
    Slider(PARAM_IN_GAIN, StrID_Gain, 14, kFactor, 1),
    Slider(PARAM_IN_SATURATION, StrID_Saturation, 15, kFactor, 1),
    GroupStart(PARAM_IN_RGB_GROUP_START, StrID_InsideRGBGroup, 16),
    Slider(PARAM_IN_RED_OFFSET, StrID_RedOffset, 17, kOffset, 0),
    Slider(PARAM_IN_RED_GAMMA, StrID_RedGamma, 18, kFactor, 1),
    Slider(PARAM_IN_RED_GAIN, StrID_RedGain, 19, kFactor, 1),
    Slider(PARAM_IN_GREEN_OFFSET, StrID_GreenOffset, 20, kOffset, 0),
    Slider(PARAM_IN_GREEN_GAMMA, StrID_GreenGamma, 21, kFactor, 1),
    Slider(PARAM_IN_GREEN_GAIN, StrID_GreenGain, 22, kFactor, 1),
    Slider(PARAM_IN_BLUE_OFFSET, StrID_BlueOffset, 23, kOffset, 0),
    Slider(PARAM_IN_BLUE_GAMMA, StrID_BlueGamma, 24, kFactor, 1),
    Slider(PARAM_IN_BLUE_GAIN, StrID_BlueGain, 25, kFactor, 1),
    GroupEnd(PARAM_IN_RGB_GROUP_END, 26),

    GroupStart(PARAM_OUT_GROUP_START, StrID_OutsideGroup, 27),
    Slider(PARAM_OUT_OFFSET, StrID_Offset, 28, kOffset, 0),
    Slider(PARAM_OUT_GAMMA, StrID_Gamma, 29, kFactor, 1),
    Slider(PARAM_OUT_GAIN, StrID_Gain, 30, kFactor, 1),
    Slider(PARAM_OUT_SATURATION, StrID_Saturation, 31, kFactor, 1),
    GroupEnd(PARAM_OUT_GROUP_END, 32),
    GroupStart(PARAM_OUT_RGB_GROUP_START, StrID_OutsideRGBGroup, 33),
    Slider(PARAM_OUT_RED_OFFSET, StrID_RedOffset, 34, kOffset, 0),
    Slider(PARAM_OUT_RED_GAMMA, StrID_RedGamma, 35, kFactor, 1),
    Slider(PARAM_OUT_RED_GAIN, StrID_RedGain, 36, kFactor, 1),
    Slider(PARAM_OUT_GREEN_OFFSET, StrID_GreenOffset, 37, kOffset, 0),
    Slider(PARAM_OUT_GREEN_GAMMA, StrID_GreenGamma, 38, kFactor, 1),
    Slider(PARAM_OUT_GREEN_GAIN, StrID_GreenGain, 39, kFactor, 1),
    Slider(PARAM_OUT_BLUE_OFFSET, StrID_BlueOffset, 40, kOffset, 0),
    Slider(PARAM_OUT_BLUE_GAMMA, StrID_BlueGamma, 41, kFactor, 1),
    Slider(PARAM_OUT_BLUE_GAIN, StrID_BlueGain, 42, kFactor, 1),
    GroupEnd(PARAM_OUT_RGB_GROUP_END, 43),

    // The clamps show no text beside their boxes: the label says it all.
    Checkbox(PARAM_CLAMP_OUT_BLACK, StrID_ClampOutBlack, 44, "", 1),
    Checkbox(PARAM_CLAMP_OUT_WHITE, StrID_ClampOutWhite, 45, "", 0),
    Checkbox(PARAM_CLAMP_IN_BLACK, StrID_ClampInBlack, 48, "", 1),
    Slider(PARAM_MIX, StrID_Mix, 46, kMix, 1),
    Popup(PARAM_COLOR_MODEL, StrID_ColorModel, 49, 2, StrID_ColorModelChoices, COLOR_MODEL_CDL),
};

// Counting starts after the input layer, which has no row here. The final comparison catches rows
// missing at the end, which the loop alone would let pass: 47 rows starting at 1 leave expected at
// 48.
constexpr bool RowsInIndexOrder() {
  A_long expected = PARAM_INPUT + 1;
  for (const ParamRow& row : kParams) {
    if (row.index != expected++) return false;
  }
  return expected == PARAM_COUNT;
}
static_assert(RowsInIndexOrder(), "one row for each of indices 1 to 47, in order");

// Writes only the union member that belongs to the row's type, and sets neither name, flags nor
// id. It relies on the caller having zeroed def.
void FillFields(const ParamRow& row, PF_ParamDef* def) {
  switch (row.type) {
    case PF_Param_POPUP:
      def->u.pd.num_choices = row.num_choices;
      def->u.pd.dephault = static_cast<A_short>(row.dephault);
      def->u.pd.value = static_cast<A_long>(row.dephault);
      def->u.pd.u.namesptr = GetStringPtr(row.choices);
      break;
    case PF_Param_FLOAT_SLIDER:
      def->u.fs_d.value = row.dephault;
      def->u.fs_d.dephault = static_cast<PF_FpShort>(row.dephault);
      def->u.fs_d.valid_min = row.slider->valid_min;
      def->u.fs_d.valid_max = row.slider->valid_max;
      def->u.fs_d.slider_min = row.slider->slider_min;
      def->u.fs_d.slider_max = row.slider->slider_max;
      def->u.fs_d.precision = row.slider->precision;
      def->u.fs_d.display_flags = PF_ValueDisplayFlag_NONE;
      def->u.fs_d.fs_flags = 0;
      def->u.fs_d.curve_tolerance = kCurveTolerance;
      break;
    case PF_Param_CHECKBOX:
      def->u.bd.value = static_cast<A_long>(row.dephault);
      def->u.bd.dephault = static_cast<PF_Boolean>(row.dephault);
      def->u.bd.u.nameptr = row.box_text;
      break;
    case PF_Param_POINT:
      // The host reads a point default as percent of the layer.
      def->u.td.x_value = def->u.td.x_dephault = kPointDefaultPercent;
      def->u.td.y_value = def->u.td.y_dephault = kPointDefaultPercent;
      // The point may be placed outside the layer, so code that reads it cannot assume coordinates
      // within the frame.
      def->u.td.restrict_bounds = FALSE;
      break;
    case PF_Param_ANGLE:
      def->u.ad.value = def->u.ad.dephault = 0;
      break;
    default:  // groups carry no value
      break;
  }
}

}  // namespace

// The type test is needed as well as the index, because slider is null in every row of another
// type.
SliderRange ValidRange(A_long index) {
  for (const ParamRow& row : kParams) {
    if (row.index == index && row.type == PF_Param_FLOAT_SLIDER)
      return {row.slider->valid_min, row.slider->valid_max};
  }
  return {0, 0};
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
  // The host copies the definition during add_param, so one record serves every row.
  PF_ParamDef def;
  for (const ParamRow& row : kParams) {
    // Cleared for each row, because the types share a union: a group or checkbox after a slider
    // would otherwise still carry the slider's limits.
    std::memset(&def, 0, sizeof def);
    def.flags = row.flags;
    def.param_type = row.type;
    // A group end has no string to look up, so its name stays empty from the clearing above.
    if (row.type != PF_Param_GROUP_END)
      in_data->utils->ansi.strcpy(def.name, GetStringPtr(row.label));
    FillFields(row, &def);
    def.uu.id = row.disk_id;
    // An index of -1 appends the parameter, so the order of these calls alone decides each one's
    // index. That is why RowsInIndexOrder must hold: a swapped pair of rows would make the PARAM_
    // constants address the wrong parameters.
    const PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def);
    if (err != PF_Err_NONE) return err;
  }

  PF_CustomUIInfo ci;
  std::memset(&ci, 0, sizeof ci);
  ci.events = PF_CustomEFlag_COMP | PF_CustomEFlag_LAYER;
  const PF_Err err = in_data->inter.register_ui(in_data->effect_ref, &ci);
  // The count includes the input layer, so it is 48 for the 47 rows registered here.
  out_data->num_params = PARAM_COUNT;
  return err;
}
