/*
 * Acquires suites from the host on first use, caches them by slot and gives them back in the
 * destructor. The typed accessors differ only in the slot they ask Load for and the type they cast
 * to. Failure is thrown as a PF_Err, so an accessor that returns yields a non-null table.
 */
#include "host/AEGP_SuiteHandler.h"

namespace {
struct SuiteName {
  const char* name;
  A_long version;
};
// Load and the destructor index this table by slot, so its order must match the Slot values.
constexpr SuiteName kSuites[] = {
    {kPFANSISuite, kPFSuiteVersion1},
    {kPFIterate8Suite, kPFSuiteVersion1},
    {kPFIterate16Suite, kPFSuiteVersion1},
    {kPFEffectCustomUISuite, kPFSuiteVersion1},
    {kPFEffectCustomUIOverlayThemeSuite, kPFSuiteVersion1},
};
}  // namespace

AEGP_SuiteHandler::AEGP_SuiteHandler(const SPBasicSuite* basic) : basic_(basic) {
  if (!basic_) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
}

AEGP_SuiteHandler::~AEGP_SuiteHandler() {
  for (int i = 0; i < kSlotCount; ++i) {
    // Empty slots were never acquired, so releasing them would unbalance the host's counts.
    if (suites_[i]) basic_->ReleaseSuite(kSuites[i].name, kSuites[i].version);
  }
}

const void* AEGP_SuiteHandler::Load(Slot slot) const {
  if (!suites_[slot]) {
    const void* suite = nullptr;
    const SPErr err = basic_->AcquireSuite(kSuites[slot].name, kSuites[slot].version, &suite);
    // A host may report success and still hand back nothing; either way there is no suite.
    if (err != kSPNoError || !suite) throw PF_Err(PF_Err_BAD_CALLBACK_PARAM);
    // Stored only after success, so a failed slot stays empty: the next call tries again and the
    // destructor skips it.
    suites_[slot] = suite;
  }
  return suites_[slot];
}

const PF_ANSICallbacksSuite1* AEGP_SuiteHandler::ANSICallbacksSuite1() const {
  return static_cast<const PF_ANSICallbacksSuite1*>(Load(kANSI));
}
const PF_Iterate8Suite1* AEGP_SuiteHandler::Iterate8Suite1() const {
  return static_cast<const PF_Iterate8Suite1*>(Load(kIterate8));
}
const PF_iterate16Suite1* AEGP_SuiteHandler::Iterate16Suite1() const {
  return static_cast<const PF_iterate16Suite1*>(Load(kIterate16));
}
const PF_EffectCustomUISuite1* AEGP_SuiteHandler::EffectCustomUISuite1() const {
  return static_cast<const PF_EffectCustomUISuite1*>(Load(kCustomUI));
}
const PF_EffectCustomUIOverlayThemeSuite1* AEGP_SuiteHandler::EffectCustomUIOverlayThemeSuite1()
    const {
  return static_cast<const PF_EffectCustomUIOverlayThemeSuite1*>(Load(kOverlayTheme));
}
