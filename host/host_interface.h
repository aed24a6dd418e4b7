// Everything of the host interface in one include, for the headless host and tests.
#pragma once

#include "AE_Drawbot.h"
#include "AE_Effect.h"
#include "AE_EffectSuites.h"
#include "AE_EffectUI.h"
#include "SPBasic.h"
