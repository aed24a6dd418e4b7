/*
 * Wraps the host's AcquireSuite and ReleaseSuite so that each failure takes the same path through
 * Report. Callers get an error code, and the message reaches the user through out_data when it is
 * given. A successful acquire has to be paired with a release of the same name and version.
 */
#include "host/AEFX_SuiteHelper.h"

#include <cstdio>

#include "host/SPBasic.h"

namespace {
PF_Err Report(PF_OutData* out_data, const char* text) {
  if (out_data) {
    out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
    // Text too long for return_msg is cut and still terminated. Passing it through "%s" keeps
    // percent signs in it from being read as formats.
    std::snprintf(out_data->return_msg, sizeof out_data->return_msg, "%s", text);
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}
}  // namespace

PF_Err AEFX_AcquireSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* error_string, void** suite) {
  const char* text = error_string ? error_string : "Not able to acquire AEFX Suite.";
  if (!suite) return Report(out_data, text);
  *suite = nullptr;
  if (!in_data || !in_data->pica_basicP) return Report(out_data, text);
  const void* found = nullptr;
  const SPErr err = in_data->pica_basicP->AcquireSuite(name, version, &found);
  // Success with a null table counts as failure, so PF_Err_NONE guarantees a usable pointer.
  if (err != kSPNoError || !found) return Report(out_data, text);
  *suite = const_cast<void*>(found);
  return PF_Err_NONE;
}

PF_Err AEFX_ReleaseSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* error_string) {
  const char* text = error_string ? error_string : "Not able to release AEFX Suite.";
  if (!in_data || !in_data->pica_basicP) return Report(out_data, text);
  if (in_data->pica_basicP->ReleaseSuite(name, version) != kSPNoError)
    return Report(out_data, text);
  return PF_Err_NONE;
}
