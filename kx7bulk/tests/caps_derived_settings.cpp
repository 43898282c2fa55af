/*
 * Takes the transport capabilities, command capabilities and reader configuration from the
 * device's caps record through the lifecycle views, copies its product code, and always reports
 * success.
 */
#include "kx7bulk/tests/caps_derived_settings.h"

#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/lifecycle/capability_views.h"

namespace bt {

NTSTATUS DeriveSettingsFromCaps(WDFDEVICE device) {
    kx7bulk::PFDO_DATA fdo = kx7bulk::FdoGetData(device);
    fdo->capabilities = kx7bulk::TransportCapabilitiesFromCaps(fdo->caps);
    fdo->commands = kx7bulk::CommandCapabilitiesFromCaps(fdo->caps);
    fdo->readerConfiguration = kx7bulk::ReaderConfigurationFromCaps(fdo->caps);
    fdo->productCode = fdo->caps.productCode;
    return STATUS_SUCCESS;
}

}  // namespace bt
