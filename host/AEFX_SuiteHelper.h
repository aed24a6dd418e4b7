// Acquire and release a single suite by name, reporting failure to the host the way the
// host's utility layer does: PF_OutFlag_DISPLAY_ERROR_MESSAGE is added to out_flags, the
// given text (or a default) goes into return_msg, and PF_Err_BAD_CALLBACK_PARAM is returned.
#pragma once

#include "host/AE_Effect.h"

PF_Err AEFX_AcquireSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* error_string, void** suite);
PF_Err AEFX_ReleaseSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* error_string);
