// Host interface: the records, constants and callback tables an effect module and its host
// exchange through EntryPointFunc. Written for this project from what the effect needs; the
// names follow the host's effect plug-in interface. Plain C-layout structures only: both the
// module and the headless host compile against this header, so field order is the contract.
//
// Units: PF_Fixed is 16.16 fixed point; pixels are y-down; 8-bit white is 255, 16-bit white is
// 32768, float white is 1.0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// ---- scalar types --------------------------------------------------------------------------
using A_long = std::int32_t;
using A_u_long = std::uint32_t;
using A_short = std::int16_t;
using A_u_short = std::uint16_t;
using A_char = char;
using A_u_char = std::uint8_t;
using A_intptr_t = std::intptr_t;
using PF_FpLong = double;
using PF_FpShort = float;
using PF_Boolean = A_u_char;
using PF_Fixed = A_long;
using PF_Err = A_long;
using PF_Cmd = A_long;
using PF_ParamIndex = A_long;
using PF_ParamType = A_long;
using PF_ParamFlags = A_long;
using PF_ParamUIFlags = A_long;
using PF_ChangeFlags = A_long;
using PF_OutFlags = A_long;
using PF_OutFlags2 = A_long;
using PF_WorldFlags = A_long;
using PrPixelFormat = A_u_long;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Opaque host handles. The effect only passes them back to the host.
struct PF_ProgressInfo;
using PF_ProgPtr = PF_ProgressInfo*;
struct SPBasicSuite;

// ---- error codes ---------------------------------------------------------------------------
enum : PF_Err {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517,
};

// ---- command selectors ---------------------------------------------------------------------
enum : PF_Cmd {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
};

// ---- flags ---------------------------------------------------------------------------------
enum : PF_OutFlags {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 1 << 8,
  PF_OutFlag_PIX_INDEPENDENT = 1 << 10,
  PF_OutFlag_CUSTOM_UI = 1 << 15,
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};

enum : PF_WorldFlags { PF_WorldFlag_DEEP = 1 };

enum : PF_ParamFlags { PF_ParamFlag_CANNOT_TIME_VARY = 2 };

enum : PF_ChangeFlags { PF_ChangeFlag_NONE = 0, PF_ChangeFlag_CHANGED_VALUE = 1 };

enum : PF_ParamUIFlags { PF_PUI_NONE = 0 };

enum : A_short { PF_ValueDisplayFlag_NONE = 0 };

enum : PF_ParamType {
  PF_Param_LAYER = 0,
  PF_Param_ANGLE = 3,
  PF_Param_CHECKBOX = 4,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14,
};

// Packed module version: version bits 19-21, subversion 15-18, bug version 11-14, stage 9-10,
// build 0-8.
enum : A_long { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
  return ((vers & 0x7u) << 19) | ((subvers & 0xFu) << 15) | ((bugvers & 0xFu) << 11) |
         ((stage & 0x3u) << 9) | (build & 0x1FFu);
}

constexpr A_long PF_MAX_EFFECT_PARAM_NAME_LEN = 31;
constexpr A_long PF_MAX_EFFECT_MSG_LEN = 255;

// Premiere Pro pixel formats: four-character codes whose bytes in memory spell the channel order.
constexpr A_u_long PF_FOURCC(char a, char b, char c, char d) {
  return static_cast<A_u_long>(static_cast<A_u_char>(a)) |
         static_cast<A_u_long>(static_cast<A_u_char>(b)) << 8 |
         static_cast<A_u_long>(static_cast<A_u_char>(c)) << 16 |
         static_cast<A_u_long>(static_cast<A_u_char>(d)) << 24;
}
constexpr PrPixelFormat PrPixelFormat_BGRA_4444_8u = PF_FOURCC('b', 'g', 'r', 'a');   // 0x61726762
constexpr PrPixelFormat PrPixelFormat_BGRA_4444_32f = PF_FOURCC('B', 'G', 'r', 'a');  // 0x61724742
static_assert(PrPixelFormat_BGRA_4444_8u == 0x61726762u, "fourcc byte order");
static_assert(PrPixelFormat_BGRA_4444_32f == 0x61724742u, "fourcc byte order");

// Application id of Premiere Pro in PF_InData::appl_id ('PrMr' as a big-endian multichar).
constexpr A_long PF_APPL_ID_PREMIERE = 0x50724D72;

// ---- fixed point ---------------------------------------------------------------------------
// Real number to 16.16: v * 65536 in the precision of v, then 0.5 added (v >= 0) or subtracted
// (v < 0) in double, truncated toward zero. Values whose result does not fit a 32-bit integer
// saturate to its limits and NaN gives 0, so every input has a defined result.
template <class T>
inline PF_Fixed FLOAT2FIX(T v) {
  const T scaled = v * static_cast<T>(65536);
  const double r = static_cast<double>(scaled) + (v < 0 ? -0.5 : 0.5);
  if (!(r == r)) return 0;
  if (r >= 2147483647.0) return std::numeric_limits<PF_Fixed>::max();
  if (r <= -2147483648.0) return std::numeric_limits<PF_Fixed>::min();
  return static_cast<PF_Fixed>(r);
}
inline double FIX_2_FLOAT(PF_Fixed f) { return static_cast<double>(f) / 65536.0; }

// ---- pixels, points, rectangles ------------------------------------------------------------
struct PF_Pixel {
  A_u_char alpha, red, green, blue;
};
using PF_Pixel8 = PF_Pixel;
struct PF_Pixel16 {
  A_u_short alpha, red, green, blue;
};
struct PF_PixelFloat {
  PF_FpShort alpha, red, green, blue;
};
using PF_PixelPtr = PF_Pixel*;

struct PF_Point {
  A_long h, v;
};
struct PF_FixedPoint {
  PF_Fixed x, y;
};
struct PF_LRect {
  A_long left, top, right, bottom;
};
struct PF_FixedRect {
  PF_Fixed left, top, right, bottom;
};
struct PF_RationalScale {
  A_long num;
  A_u_long den;
};

// ---- frames --------------------------------------------------------------------------------
struct PF_LayerDef {
  void* reserved0;
  PF_WorldFlags world_flags;
  PF_PixelPtr data;  // first row; rows are rowbytes apart
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_LRect extent_hint;
  void* platform_ref;
  PF_RationalScale pix_aspect_ratio;
  A_long origin_x;
  A_long origin_y;
  A_long dephault;
};
using PF_EffectWorld = PF_LayerDef;

// ---- parameters ----------------------------------------------------------------------------
struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpLong phase;
  A_char value_desc[32];
  PF_FpShort valid_min, valid_max;
  PF_FpShort slider_min, slider_max;
  PF_FpShort dephault;
  A_short precision;
  A_short display_flags;
  A_long fs_flags;
  PF_FpShort curve_tolerance;
};

struct PF_PopupDef {
  A_long value;
  A_short num_choices;
  A_short dephault;
  union {
    A_long id;
    const A_char* namesptr;  // choices separated by '|', numbered from 1
  } u;
};

struct PF_CheckBoxDef {
  A_long value;
  PF_Boolean dephault;
  A_char reserved;
  A_short reserved1;
  union {
    A_long id;
    const A_char* nameptr;  // text beside the box
  } u;
};

struct PF_PointDef {
  PF_Fixed x_value, y_value;
  A_char reserved[3];
  PF_Boolean restrict_bounds;
  PF_Fixed x_dephault, y_dephault;  // percent of the layer at registration
};

struct PF_AngleDef {
  PF_Fixed value;  // degrees, 16.16
  PF_Fixed dephault;
  PF_Fixed valid_min, valid_max;
};

union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_AngleDef ad;
  PF_CheckBoxDef bd;
  PF_PointDef td;
  PF_PopupDef pd;
  PF_FloatSliderDef fs_d;
};

struct PF_ParamDef {
  union {
    A_long id;                    // disk id, at registration
    PF_ChangeFlags change_flags;  // set by an event that writes the value
  } uu;
  PF_ParamUIFlags ui_flags;
  A_short ui_width;
  A_short ui_height;
  PF_ParamType param_type;
  A_char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
  PF_ParamFlags flags;
  A_long unused;
  PF_ParamDefUnion u;
};
using PF_ParamDefPtr = PF_ParamDef*;
using PF_ParamList = PF_ParamDef**;

// ---- custom UI registration ----------------------------------------------------------------
enum : A_long { PF_CustomEFlag_NONE = 0, PF_CustomEFlag_COMP = 1, PF_CustomEFlag_LAYER = 2 };

struct PF_CustomUIInfo {
  A_long reserved;
  A_long events;
  A_long comp_ui_width, comp_ui_height;
  A_u_long comp_ui_alignment;
  A_long layer_ui_width, layer_ui_height;
  A_u_long layer_ui_alignment;
  A_long preview_ui_width, preview_ui_height;
  A_u_long preview_ui_alignment;
};

// ---- host callbacks ------------------------------------------------------------------------
struct PF_ANSICallbacks {
  PF_FpLong (*sin)(PF_FpLong);
  PF_FpLong (*cos)(PF_FpLong);
  PF_FpLong (*fabs)(PF_FpLong);
  PF_FpLong (*pow)(PF_FpLong, PF_FpLong);
  A_long (*sprintf)(A_char* dst, const A_char* fmt, ...);
  A_char* (*strcpy)(A_char* dst, const A_char* src);
};

struct PF_UtilCallbacks {
  PF_ANSICallbacks ansi;
};

struct PF_InteractCallbacks {
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  PF_Err (*register_ui)(PF_ProgPtr effect_ref, PF_CustomUIInfo* cust_info);
};

// ---- the call records ----------------------------------------------------------------------
struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  A_long quality;
  A_u_long version;
  A_long serial_num;
  A_long appl_id;
  A_long num_params;
  A_long current_time;
  A_long time_step;
  A_long total_time;
  A_u_long time_scale;
  A_long width;  // layer size in pixels
  A_long height;
  PF_LRect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  A_long in_flags;
  void* global_data;
  void* sequence_data;
  void* frame_data;
  SPBasicSuite* pica_basicP;
};

struct PF_OutData {
  A_u_long my_version;
  A_char name[32];
  void* global_data;
  A_long num_params;
  void* sequence_data;
  A_long flat_sdata_size;
  void* frame_data;
  A_long width;
  A_long height;
  PF_Point origin;
  PF_OutFlags out_flags;
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
  PF_OutFlags2 out_flags2;
};

// The one function a module exports.
extern "C" {
using PF_EntryPointFunc = PF_Err (*)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                     PF_ParamDef* params[], PF_LayerDef* output, void* extra);
}
