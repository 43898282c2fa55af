#include "qzhinstall/service_state.h"

#include "qzhinstall/device_seams.h"

void JoystickSlot::reset() {
    deviceHandle = INVALID_HANDLE_VALUE;
    pollingThread = INVALID_HANDLE_VALUE;
    handleNotification = INVALID_HANDLE_VALUE;
    openCount = 0;
    stopRequest = 0;
    axisMode = -1;
    record.fill(0);
}

namespace {
std::unique_ptr<ServiceState> gState = std::make_unique<ServiceState>();
DeviceSeams gSeams;
}  // namespace

ServiceState& serviceState() { return *gState; }
void resetServiceState() { gState = std::make_unique<ServiceState>(); }

DeviceSeams& deviceSeams() { return gSeams; }
