// The effect's string table: every parameter label, popup choice string, the effect name and
// the about description, looked up by a fixed id (0 to 39). The texts are constant data that
// live as long as the module; pointers into them never change.
#pragma once

#include "host/AE_Effect.h"

enum StrID : A_long {
  StrID_NONE = 0,
  StrID_Name,
  StrID_Description,
  StrID_WindowGroup,
  StrID_Origin,
  StrID_Width,
  StrID_Height,
  StrID_Angle,
  StrID_Feather,
  StrID_Invert,
  StrID_DependAll,
  StrID_DependMissing,
  StrID_SuiteLoadError,
  StrID_SuiteReleaseError,
  StrID_WindowType,
  StrID_WindowTypeChoices,
  StrID_Falloff,
  StrID_FalloffChoices,
  StrID_Mix,
  StrID_Saturation,
  StrID_Gamma,
  StrID_Offset,
  StrID_Gain,
  StrID_InsideRGBGroup,
  StrID_RedGamma,
  StrID_RedOffset,
  StrID_RedGain,
  StrID_GreenGamma,
  StrID_GreenOffset,
  StrID_GreenGain,
  StrID_BlueGamma,
  StrID_BlueOffset,
  StrID_BlueGain,
  StrID_OutsideGroup,
  StrID_OutsideRGBGroup,
  StrID_ClampOutBlack,
  StrID_ClampOutWhite,
  StrID_ClampInBlack,
  StrID_ColorModel,
  StrID_ColorModelChoices,
  StrID_NUMTYPES
};

struct TableString {
  std::int64_t id;  // equal to the entry's position
  A_char str[256];  // zero-terminated; the bytes after the terminator are zero
};

extern const TableString g_strs[StrID_NUMTYPES];

// Text of entry strNum. Ids outside 0..39 give the empty text of entry 0.
extern "C" const A_char* GetStringPtr(A_long strNum);
