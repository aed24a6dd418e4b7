// Suite loader compiled into the effect. Each accessor acquires its suite from the host's
// basic suite on first request and keeps it; the destructor releases every suite acquired.
// A null basic suite (at construction) or a suite the host cannot supply (at the request)
// throws PF_Err_BAD_CALLBACK_PARAM by value. Not copyable; one handler per command.
#pragma once

#include "host/AE_EffectSuites.h"
#include "host/SPBasic.h"

class AEGP_SuiteHandler {
 public:
  explicit AEGP_SuiteHandler(const SPBasicSuite* basic);
  ~AEGP_SuiteHandler();
  AEGP_SuiteHandler(const AEGP_SuiteHandler&) = delete;
  AEGP_SuiteHandler& operator=(const AEGP_SuiteHandler&) = delete;

  const PF_ANSICallbacksSuite1* ANSICallbacksSuite1() const;
  const PF_Iterate8Suite1* Iterate8Suite1() const;
  const PF_iterate16Suite1* Iterate16Suite1() const;
  const PF_EffectCustomUISuite1* EffectCustomUISuite1() const;
  const PF_EffectCustomUIOverlayThemeSuite1* EffectCustomUIOverlayThemeSuite1() const;

 private:
  enum Slot { kANSI, kIterate8, kIterate16, kCustomUI, kOverlayTheme, kSlotCount };
  const void* Load(Slot slot) const;

  const SPBasicSuite* basic_;
  mutable const void* suites_[kSlotCount] = {};
};
