// The string table called directly: every entry by id, against the texts written out here.
#include <gtest/gtest.h>

#include <cstring>

#include "effect/strings.h"

namespace {

// The position in this list is the id: "Width" is entry 5. A text inserted in the middle shifts
// every id after it.
const char* const kTexts[] = {
    "",
    "Ovalith",
    "Ovalith plugin for After Effects and Premiere Pro.",
    "Window controls",
    "Point of origin",
    "Width",
    "Height",
    "Angle",
    "Feather",
    "Invert",
    "All Dependencies requested.",
    "Missing Dependencies requested.",
    "Error loading suite.",
    "Error releasing suite.",
    "Window type",
    "Ellipse|Rectangle|",
    "Alpha falloff",
    "Linear|Quadratic|Cubic|Gamma 2.2|Gaussian|Exponential",
    "Mix",
    "Saturation",
    "Gamma",
    "Offset",
    "Gain",
    "Inside RGB Controls",
    "Red Gamma",
    "Red Offset",
    "Red Gain",
    "Green Gamma",
    "Green Offset",
    "Green Gain",
    "Blue Gamma",
    "Blue Offset",
    "Blue Gain",
    "Outside controls",
    "Outside RGB controls",
    "Clamp output black",
    "Clamp output white",
    "Clamp input black",
    "Color model",
    "Legacy|CDL compliant",
};

TEST(StringTable, EveryEntryByIdIsItsTextWithZeroBytesBehind) {
  // Both sizes are asserted first because the loop indexes both arrays up to 39.
  ASSERT_EQ(sizeof g_strs / sizeof g_strs[0], 40u);
  ASSERT_EQ(sizeof kTexts / sizeof kTexts[0], 40u);
  for (A_long id = 0; id < 40; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(g_strs[id].id, id);
    EXPECT_STREQ(GetStringPtr(id), kTexts[id]);
    EXPECT_EQ(GetStringPtr(id), g_strs[id].str) << "a pointer into the table itself";
    const std::size_t len = std::strlen(kTexts[id]);
    // Starts at the terminator itself: for "Width" the length is 5, so byte 5 and everything up to
    // the end of the field must be zero.
    for (std::size_t i = len; i < sizeof g_strs[id].str; ++i) {
      ASSERT_EQ(g_strs[id].str[i], '\0') << "byte " << i;
    }
  }
}

TEST(StringTable, IdsOutsideTheTableGiveTheEmptyText) {
  // 40 is the first id past the end. The last value is the lowest 32-bit integer, written as a
  // subtraction because 2147483648 does not fit an int before the minus is applied.
  for (A_long id : {-1, 40, 1000, -2147483647 - 1}) {
    SCOPED_TRACE(id);
    ASSERT_NE(GetStringPtr(id), nullptr);
    EXPECT_STREQ(GetStringPtr(id), "");
  }
}

}  // namespace
