// A minimal effect for the host's event path: two float sliders; an event writes a new value
// into the second with its change flag, changes the first without one, and marks the event
// handled.
#include <cstring>

#include "host/AE_Effect.h"
#include "host/AE_EffectUI.h"

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd cmd,
                                                                        PF_InData* in_data,
                                                                        PF_OutData* out_data,
                                                                        PF_ParamDef* params[],
                                                                        PF_LayerDef*, void* extra) {
  if (cmd == PF_Cmd_PARAMS_SETUP) {
    PF_ParamDef def;
    for (A_long id = 1; id <= 2; ++id) {
      std::memset(&def, 0, sizeof def);
      def.param_type = PF_Param_FLOAT_SLIDER;
      def.u.fs_d.value = 10.0 * id;
      def.uu.id = id;
      if (PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def)) return err;
    }
    out_data->num_params = 3;
  } else if (cmd == PF_Cmd_EVENT) {
    params[1]->u.fs_d.value = -1.0;  // no change flag: the host keeps its value
    params[2]->u.fs_d.value = params[0]->u.ld.width + 0.5;
    params[2]->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE;
    static_cast<PF_EventExtra*>(extra)->evt_out_flags = PF_EO_HANDLED_EVENT;
  }
  return PF_Err_NONE;
}
