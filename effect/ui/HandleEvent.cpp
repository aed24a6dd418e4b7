// Placeholder until the on-screen controls are implemented.
#include "HandleEvent.h"

PF_Err HandleEvent(PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) {
  return PF_Err_NONE;
}
