// Placeholder until the shading record is implemented.
#include "VignetteInfo.h"

#include <cstring>

void BuildVignetteInfo(PF_InData* in_data, PF_ParamDef* const[], VignetteInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->inData = in_data;
}
