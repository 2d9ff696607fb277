#pragma once
// Everything of the host services layer in one include.

#include "host/ABTestInfoProvider.h"
#include "host/Answer.h"
#include "host/AutoTrackerObserver.h"
#include "host/DiagnosticSink.h"
#include "host/HostServices.h"
#include "host/RunLoopSerialQueue.h"
#include "host/StartUpTime.h"
#include "host/VeskLogSerialQueue.h"
#include "host/ZRDynamicRelease.h"
#include "host/ZRLanguageSetting.h"
#include "host/ZRLogMgr.h"
#include "host/ZRLogOCWrapper.h"
#include "host/ZRLogToFile.h"
#include "host/ZRMobileIdentifier.h"
#include "host/ZRRemoteLoggerInterface.h"
#include "host/ZRTVLiteSettingService.h"
