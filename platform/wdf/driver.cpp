#include "platform/wdf/driver.h"

#include <map>
#include <mutex>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/wdf/device.h"
#include "platform/wdf/wdm_preprocess.h"

namespace wdf {
namespace {

std::mutex gDriversMutex;
std::map<PDRIVER_OBJECT, Driver*> gDrivers;

NTSTATUS addDevice(PDRIVER_OBJECT wdm, PDEVICE_OBJECT pdo) {
    Driver* driver = Driver::of(wdm);
    auto* init = new DeviceInit();
    init->driver = driver;
    init->pdo = pdo;
    NTSTATUS status;
    {
        // The Plug and Play manager calls here directly: charge the driver.
        km::PoolOwnerScope scope(*wdm->poolOwner);
        status = driver->config().EvtDriverDeviceAdd(driver, init);
    }
    // WdfDeviceCreate takes the init and clears the driver's pointer; we
    // cannot see that from here, so the init records it.
    if (init->consumed) {
        if (!NT_SUCCESS(status) && init->created != nullptr) {
            // The device was made but the driver failed the add: undo it.
            IoDetachDevice(init->created->lower());
            init->created->destroy();
        }
        delete init;
        return status;
    }
    delete init;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

void unload(PDRIVER_OBJECT wdm) {
    Driver* driver = Driver::of(wdm);
    if (driver->config().EvtDriverUnload != nullptr) driver->config().EvtDriverUnload(driver);
    {
        std::lock_guard lk(gDriversMutex);
        gDrivers.erase(wdm);
    }
    driver->destroy();
}

}  // namespace

Driver::Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object("driver", nullptr, attributes), wdm_(wdm), config_(config), registryPath_(wdm->serviceKeyText) {}

Driver::~Driver() {
    std::lock_guard lk(gDriversMutex);
    auto it = gDrivers.find(wdm_);
    if (it != gDrivers.end() && it->second == this) gDrivers.erase(it);
}

Driver* Driver::ofPoolOwner(const km::PoolOwner* owner) {
    std::lock_guard lk(gDriversMutex);
    for (const auto& [wdm, driver] : gDrivers) {
        if (wdm->poolOwner == owner) return driver;
    }
    return nullptr;
}

Driver* Driver::of(PDRIVER_OBJECT wdm) {
    std::lock_guard lk(gDriversMutex);
    auto it = gDrivers.find(wdm);
    return it == gDrivers.end() ? nullptr : it->second;
}

}  // namespace wdf

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
    km::verifier::requirePassive("WdfDriverCreate");
    if (DriverObject == nullptr || DriverConfig == nullptr) return STATUS_INVALID_PARAMETER;
    if (wdf::Driver::of(DriverObject) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    auto* driver = new wdf::Driver(DriverObject, *DriverConfig, DriverAttributes);
    {
        std::lock_guard lk(wdf::gDriversMutex);
        wdf::gDrivers[DriverObject] = driver;
    }
    if (DriverConfig->EvtDriverDeviceAdd != nullptr) DriverObject->DriverExtension->AddDevice = &wdf::addDevice;
    DriverObject->DriverUnload = &wdf::unload;
    // Every IRP enters the framework, which offers it to the device's WDM
    // pre-processing first (wdm_preprocess.h); set once, here, as the
    // driver's devices are made and used on other threads.
    for (auto& dispatch : DriverObject->MajorFunction) dispatch = &wdf::dispatchWdmIrp;
    if (Driver != nullptr) *Driver = driver;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) { return Driver->wdm(); }

PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) { return const_cast<PWSTR>(Driver->registryPath().c_str()); }
