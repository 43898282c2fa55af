// The driver's entry and clean-up, and its events. The pool type needs no
// choice here (the platform's non-paged pool is never executable) and
// tracing is the platform's, always available; what the entry keeps is the
// driver-wide record with the registry paths, freed by the driver's clean-up.
#include <cstdio>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelDFUDevice_VST/device/trace_flags.h"
#include "PelDFUDevice_VST/lifecycle/dfu_driver.h"
#include "driverutils/device_context.h"
#include "driverutils/event_log.h"
#include "driverutils/options.h"

namespace peldfu {
namespace {

constexpr ULONG kRegistryPathTag = MakeTag("REGP");

driverutils::DriverRecord gDriverRecord{};
PDRIVER_OBJECT gDriverObject = nullptr;

}  // namespace

driverutils::DriverRecord* DfuDriverRecord() { return &gDriverRecord; }

void LogDfuEvent(WDFDEVICE device, ULONG messageId, const char* format, ULONG first, ULONG second) {
    char narrow[96];
    const int length = std::snprintf(narrow, sizeof narrow, format, first, second);
    // The writer may cut the string in its buffer: each entry has its own.
    WCHAR text[96] = {};
    for (int i = 0; i < length && i < int(sizeof narrow) - 1; ++i) text[i] = WCHAR(UCHAR(narrow[i]));
    if (device != nullptr) {
        driverutils::LogEvent(WdfDeviceWdmGetDeviceObject(device), messageId, text);
    } else if (gDriverObject != nullptr) {
        driverutils::LogEventDriver(gDriverObject, messageId, text);
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    gDriverObject = driver;
    driverutils::RegisterMessageTable(driver, driverutils::kDfuDriverOptions);
    LogDfuEvent(nullptr, driverutils::kEventInfoCode, "DriverEntry");
    NTSTATUS status = driverutils::InitializeDriverRecord(&gDriverRecord, registryPath, kRegistryPathTag);
    if (!NT_SUCCESS(status)) return status;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &PDFUDeviceEvtAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = &PDFUDriverEvtContextCleanup;
    status = WdfDriverCreate(driver, registryPath, &attributes, &config, nullptr);
    if (!NT_SUCCESS(status)) {
        DFU_TRACE(core::trace::TRACE_LEVEL_ERROR, kTraceLifecycle, "WdfDriverCreate failed: 0x{:08X}",
                  static_cast<ULONG>(status));
        driverutils::FreeDriverRecord(&gDriverRecord);
    }
    return status;
}

void PDFUDriverEvtContextCleanup(WDFOBJECT) {
    driverutils::FreeDriverRecord(&gDriverRecord);
    LogDfuEvent(nullptr, driverutils::kEventInfoCode, "DriverEvtContextCleanup");
}

}  // namespace peldfu
