// Parameter setup: registers parameters 1 to 47 in index order with the host (index 0, the
// input layer, is the host's own), then the custom UI's events (composition and layer
// windows), and reports PARAM_COUNT. The first failing add_param ends the setup with its error
// before anything else is registered; a failing register_ui is returned but num_params is set.
#pragma once

#include "host/AE_Effect.h"

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);

// The valid range a float slider was registered with, as {min, max}; {0, 0} for any other
// index. Values the on-screen controls write are held inside it.
struct SliderRange {
  double min, max;
};
SliderRange ValidRange(A_long index);
