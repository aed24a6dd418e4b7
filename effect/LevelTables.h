// Per-frame tables for integer frames: what a channel becomes, by its input level.
//
// Why they are exact: where w is exactly 0 or 1, a channel's graded value depends only on its
// input level, through one side's parameter set; where that side does not saturate, so does
// its output level (Mix and the clamps act per channel), and where nothing is graded (grading
// off, Mix 0) the output level depends on the input level alone. Each entry is computed before
// the iterator starts by the very functions a pixel calls (ShadePixel.h), on the level
// converted as the adapters convert it (Levels.h), so a pixel that reads a table gets what it
// would have computed. Levels beyond the tables (16-bit levels above white) are computed per
// pixel. Channels and sides with equal sets share a table.
#pragma once

#include <memory>
#include <vector>

#include "effect/VignetteInfo.h"

enum class LevelKind { Bits8, Bits16 };

// Owns the tables a record points at; must outlive the frame's iteration.
struct LevelTables {
  std::unique_ptr<float[]> graded;
  std::unique_ptr<A_u_short[]> output;
};

// Fills the record's level tables (levelCount, levels, outLevels, plainLevels) for frames of
// KIND. Needs a complete record (BuildVignetteInfo, EnableFastPath). Leaves the record
// without tables when the memory cannot be had; the pixels then compute every value.
void FillLevelTables(VignetteInfo* info, LevelKind kind, LevelTables* tables);
