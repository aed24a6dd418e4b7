// The module's one entry: answers about and global setup itself, hands parameter setup,
// render and events on, and answers every other command with success. Nothing is kept
// between calls.
#include "effect/Ovalith.h"

#include <new>

#include "effect/Params.h"
#include "effect/Render.h"
#include "effect/strings.h"
#include "effect/ui/HandleEvent.h"
#include "host/AEFX_SuiteHelper.h"
#include "host/AEGP_SuiteHandler.h"

namespace {

constexpr PF_OutFlags kOutFlags = PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_CUSTOM_UI |
                                  PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
static_assert(kOutFlags == 0x6008400, "declared capabilities");

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
  AEGP_SuiteHandler suites(in_data->pica_basicP);
  suites.ANSICallbacksSuite1()->sprintf(out_data->return_msg, "%s v%d.%d\r%s",
                                        GetStringPtr(StrID_Name), MAJOR_VERSION, MINOR_VERSION,
                                        GetStringPtr(StrID_Description));
  return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
  out_data->my_version = OVALITH_VERSION;
  out_data->out_flags = kOutFlags;
  if (in_data->appl_id != PF_APPL_ID_PREMIERE) return PF_Err_NONE;

  // A missing suite is not an error of setup: the helper has left its message for the host
  // and no format is declared.
  PF_PixelFormatSuite1* formats = nullptr;
  AEFX_AcquireSuite(in_data, out_data, kPFPixelFormatSuite, kPFSuiteVersion1, nullptr,
                    reinterpret_cast<void**>(&formats));
  if (!formats) return PF_Err_NONE;
  formats->ClearSupportedPixelFormats(in_data->effect_ref);
  formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_32f);
  formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_8u);
  AEFX_ReleaseSuite(in_data, out_data, kPFPixelFormatSuite, kPFSuiteVersion1, nullptr);
  return PF_Err_NONE;
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                PF_LayerDef* output, void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
      return About(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP:
      return GlobalSetup(in_data, out_data);
    case PF_Cmd_PARAMS_SETUP:
      return ParamsSetup(in_data, out_data);
    case PF_Cmd_RENDER:
      return Render(in_data, out_data, params, output);
    case PF_Cmd_EVENT:
      return HandleEvent(in_data, out_data, params, output, extra);
    default:
      return PF_Err_NONE;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(
    PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
    PF_LayerDef* output, void* extra) {
  // No exception may cross into the host. Suite handlers and other objects of the command
  // are destroyed (suites released) before the code comes back here.
  try {
    return Dispatch(cmd, in_data, out_data, params, output, extra);
  } catch (PF_Err thrown) {
    return thrown;
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
