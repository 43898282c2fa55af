// The display module's control codes: the data store's nine codes, the
// link stress test and the re-detection. The sequential queue hands every
// code it does not serve itself to DispatchModuleControl.
#pragma once

#include "platform/wdf/types.h"

namespace kx7bulk {

// True when `code` is a module code; the request has then been completed.
bool DispatchModuleControl(WDFDEVICE device, WDFREQUEST request, ULONG code);

// The three groups, each completing the request it is given.
void ModuleStoreControl(WDFDEVICE device, WDFREQUEST request, ULONG code);  // 0x222054 to 0x222074
void ModuleLinkStressControl(WDFDEVICE device, WDFREQUEST request);         // 0x222098
void ModuleRedetectControl(WDFDEVICE device, WDFREQUEST request);           // 0x2220A8

}  // namespace kx7bulk
