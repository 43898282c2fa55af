// The framework's driver object: made in DriverEntry with WdfDriverCreate,
// it takes over the WDM driver object's dispatch table and AddDevice, and
// turns them into the driver's framework callbacks.
#pragma once

#include <string>

#include "platform/kernel/io_objects.h"
#include "platform/wdf/object.h"

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER Driver);

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
    *config = WDF_DRIVER_CONFIG{};
    config->Size = sizeof(WDF_DRIVER_CONFIG);
    config->EvtDriverDeviceAdd = deviceAdd;
}

namespace wdf {

class Driver : public Object {
public:
    Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes);

    PDRIVER_OBJECT wdm() const { return wdm_; }
    const WDF_DRIVER_CONFIG& config() const { return config_; }
    const std::u16string& registryPath() const { return registryPath_; }
    km::PoolOwner* poolOwner() const override { return wdm_->poolOwner; }

    // The framework driver of a WDM driver object (null if it has none).
    static Driver* of(PDRIVER_OBJECT wdm);
    // The framework driver whose pool owner `owner` is (a driver's own).
    static Driver* ofPoolOwner(const km::PoolOwner* owner);

protected:
    ~Driver() override;

private:
    PDRIVER_OBJECT wdm_;
    WDF_DRIVER_CONFIG config_;
    std::u16string registryPath_;
};

}  // namespace wdf

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);
PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver);
