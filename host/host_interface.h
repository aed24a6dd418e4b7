// Everything of the host interface in one include, for the headless host and tests.
#pragma once

#include "host/AE_Drawbot.h"
#include "host/AE_Effect.h"
#include "host/AE_EffectSuites.h"
#include "host/AE_EffectUI.h"
#include "host/SPBasic.h"
