/*
 * Holds the effect's user-visible texts in one constant table and hands out pointers into it. The
 * lookup goes by position and never compares a row's id, so rows must stay in the order of the
 * StrID enum: a row left out or swapped gives callers another entry's text. The header's extern
 * declaration gives the const table external linkage, which a namespace-scope const would
 * otherwise lack.
 */
#include "effect/strings.h"

// Aggregate initialisation zero-fills every byte after each text's terminator.
const TableString g_strs[StrID_NUMTYPES] = {
    {StrID_NONE, ""},
    {StrID_Name, "Ovalith"},
    {StrID_Description, "Ovalith plugin for After Effects and Premiere Pro."},
    {StrID_WindowGroup, "Window controls"},
    {StrID_Origin, "Point of origin"},
    {StrID_Width, "Width"},
    {StrID_Height, "Height"},
    {StrID_Angle, "Angle"},
    {StrID_Feather, "Feather"},
    {StrID_Invert, "Invert"},
    {StrID_DependAll, "All Dependencies requested."},
    {StrID_DependMissing, "Missing Dependencies requested."},
    {StrID_SuiteLoadError, "Error loading suite."},
    {StrID_SuiteReleaseError, "Error releasing suite."},
    {StrID_WindowType, "Window type"},
    // The trailing separator is part of the text; the popup's count of 2 ends the list.
    {StrID_WindowTypeChoices, "Ellipse|Rectangle|"},
    {StrID_Falloff, "Alpha falloff"},
    {StrID_FalloffChoices, "Linear|Quadratic|Cubic|Gamma 2.2|Gaussian|Exponential"},
    {StrID_Mix, "Mix"},
    {StrID_Saturation, "Saturation"},
    {StrID_Gamma, "Gamma"},
    {StrID_Offset, "Offset"},
    {StrID_Gain, "Gain"},
    {StrID_InsideRGBGroup, "Inside RGB Controls"},
    {StrID_RedGamma, "Red Gamma"},
    {StrID_RedOffset, "Red Offset"},
    {StrID_RedGain, "Red Gain"},
    {StrID_GreenGamma, "Green Gamma"},
    {StrID_GreenOffset, "Green Offset"},
    {StrID_GreenGain, "Green Gain"},
    {StrID_BlueGamma, "Blue Gamma"},
    {StrID_BlueOffset, "Blue Offset"},
    {StrID_BlueGain, "Blue Gain"},
    {StrID_OutsideGroup, "Outside controls"},
    {StrID_OutsideRGBGroup, "Outside RGB controls"},
    {StrID_ClampOutBlack, "Clamp output black"},
    {StrID_ClampOutWhite, "Clamp output white"},
    {StrID_ClampInBlack, "Clamp input black"},
    {StrID_ColorModel, "Color model"},
    {StrID_ColorModelChoices, "Legacy|CDL compliant"},
};

extern "C" const A_char* GetStringPtr(A_long strNum) {
  // A_long is signed, so both ends need the test. Id 39 is the last one served (the color model
  // choices); -1 and 40 both fall back to entry 0, so the caller gets a valid pointer for every
  // id.
  if (strNum < 0 || strNum >= StrID_NUMTYPES) return g_strs[StrID_NONE].str;
  return g_strs[strNum].str;
}
