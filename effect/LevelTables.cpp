/*
 * Precomputes what each integer input level becomes under one record's settings, so that pixels
 * can look results up. FillLevelTables first clears the record's table fields, then takes one of
 * two routes: a single plain table when nothing is graded, or graded and output tables for each
 * distinct channel set. The record only borrows pointers into the buffers LevelTables owns.
 * levelCount is set last on both routes, so a failed allocation leaves it at 0 and a reader that
 * tests it first finds no level covered.
 */
#include "effect/LevelTables.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "effect/FloatLanes.h"
#include "effect/Levels.h"
#include "effect/PowLanes.h"
#include "effect/ShadePixel.h"

namespace {

// Bytes are compared, not values: a differing bit pattern costs at most one more table, while
// equal bytes mean equal grading.
bool SameSet(const shade::ChannelSet& a, const shade::ChannelSet& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

float LevelValue(LevelKind kind, A_long v) {
  return kind == LevelKind::Bits8 ? levels::ToFloat(static_cast<A_u_char>(v))
                                  : levels::ToFloat(static_cast<A_u_short>(v));
}

A_u_short OutputLevel(LevelKind kind, float result) {
  return kind == LevelKind::Bits8 ? levels::FromFloat<A_u_char>(result)
                                  : levels::FromFloat<A_u_short>(result);
}

}  // namespace

void FillLevelTables(VignetteInfo* info, LevelKind kind, LevelTables* tables) {
  info->levelCount = 0;
  std::memset(info->levels, 0, sizeof info->levels);
  std::memset(info->outLevels, 0, sizeof info->outLevels);
  info->plainLevels = nullptr;
  info->copyLevels = false;
  info->levelLanes = false;
  // 16 bits: every level from black to white (32768).
  const A_long n = kind == LevelKind::Bits8 ? 256 : 32769;
  const std::size_t size = static_cast<std::size_t>(n);

  // Written as a negation so that a NaN mix also lands here.
  if (!(info->mix > 0.0f) || !info->grade) {
    tables->output.reset(new (std::nothrow) A_u_short[size]);
    if (!tables->output) return;
    for (A_long v = 0; v < n; ++v) {
      const float c = LevelValue(kind, v);
      tables->output[v] =
          OutputLevel(kind, info->mix > 0.0f ? shade::FinishChannel(info, c, c) : c);
    }
    info->plainLevels = tables->output.get();
    info->copyLevels = true;
    for (A_long v = 0; v < n; ++v) info->copyLevels = info->copyLevels && tables->output[v] == v;
    info->levelCount = n;
    return;
  }

  // Distinct sets, side by side and channel by channel; identity sets need no graded table.
  shade::ChannelSet sets[6];
  bool identity[6];
  // Maps a side and channel to its set. Channels count from 1, so column 0 stays unused.
  int slot[2][4] = {};
  int count = 0, gradedCount = 0;
  int gradedSlot[6];
  for (int side = 0; side < 2; ++side) {
    for (int k = 1; k <= 3; ++k) {
      const shade::ChannelSet s = shade::SideSet(info, side, k);
      int i = 0;
      while (i < count && !SameSet(sets[i], s)) ++i;
      if (i == count) {
        sets[count] = s;
        identity[count] = info->channelIdentity[side][k];
        gradedSlot[count] = identity[count] ? -1 : gradedCount++;
        ++count;
      }
      slot[side][k] = i;
    }
  }
  // One block is requested even when every set is identity, so the null check below treats both
  // buffers alike.
  tables->graded.reset(new (std::nothrow) float[size * (gradedCount ? gradedCount : 1)]);
  tables->output.reset(new (std::nothrow) A_u_short[size * count]);
  if (!tables->graded || !tables->output) return;

  // A run of levels at a time: their values, then their graded values (eight at a time where
  // the processor has the lanes), then the output levels.
  constexpr A_long kRun = 256;
  float c[kRun], g[kRun];
  const bool inLanes = info->fastPow && lanes::Available();
  for (int i = 0; i < count; ++i) {
    float* graded = gradedSlot[i] >= 0 ? tables->graded.get() + size * gradedSlot[i] : nullptr;
    A_u_short* output = tables->output.get() + size * i;
    for (A_long v0 = 0; v0 < n; v0 += kRun) {
      // The last run can be short: 32769 levels are 128 runs of 256 and one run of a single level.
      const int run = static_cast<int>(n - v0 < kRun ? n - v0 : kRun);
      for (int j = 0; j < run; ++j) c[j] = LevelValue(kind, v0 + j);
      if (identity[i]) {
        std::copy_n(c, run, g);
      } else if (inLanes) {
        lanes::GradeValues(*info, sets[i], c, g, run);
      } else {
        for (int j = 0; j < run; ++j) g[j] = shade::ApplySet(info, sets[i], c[j]);
      }
      for (int j = 0; j < run; ++j) {
        if (graded) graded[v0 + j] = g[j];
        output[v0 + j] = OutputLevel(kind, shade::FinishChannel(info, c[j], g[j]));
      }
    }
  }
  for (int side = 0; side < 2; ++side) {
    for (int k = 1; k <= 3; ++k) {
      const int i = slot[side][k];
      if (gradedSlot[i] >= 0) info->levels[side][k] = tables->graded.get() + size * gradedSlot[i];
      // Pixels test only channel 1's pointer before reading all three, so a side's three entries
      // must be set or left null together.
      if (!info->saturate[side]) info->outLevels[side][k] = tables->output.get() + size * i;
    }
  }
  info->levelCount = n;
  info->levelLanes = inLanes;
}
