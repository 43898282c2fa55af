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
// Never destroyed by the host's exit: the process that used the state has
// ended by then (or its machine failed), and its handles went with it, so
// the destructors' Win32 calls would have no process to run in.
ServiceState* gState = new ServiceState;
// States whose run did not end cleanly (the machine failed under it): kept,
// not destroyed, for the same reason.
std::vector<std::unique_ptr<ServiceState>>* gAbandoned = new std::vector<std::unique_ptr<ServiceState>>;
DeviceSeams gSeams;

// A state is safe to destroy once its shared block is detached and its
// update devices are let go: nothing else in it calls Win32 when it goes.
bool endedCleanly(const ServiceState& state) { return !state.shareMem.attached() && state.updateDevices.empty(); }
}  // namespace

ServiceState& serviceState() { return *gState; }
void resetServiceState() {
    std::unique_ptr<ServiceState> previous(gState);
    gState = new ServiceState;
    if (!endedCleanly(*previous)) gAbandoned->push_back(std::move(previous));
}

DeviceSeams& deviceSeams() { return gSeams; }
