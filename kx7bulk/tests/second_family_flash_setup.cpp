/*
 * Finds the catalogue row that the driver identifies as a code by building each row's generic
 * device and running the driver's identification on its descriptor; returns null otherwise.
 */
#include "kx7bulk/tests/second_family_flash_setup.h"

#include "kx7bulk/identity/product_identification.h"

namespace flash_setup {

const devices::ProductDeviceFacts* factsFor(ULONG code) {
    for (const devices::ProductDeviceFacts& facts : devices::productCatalogue()) {
        devices::GenericBulkDevice probe(devices::GenericOptionsFor(facts));
        const USB_DEVICE_DESCRIPTOR descriptor = probe.deviceDescriptor();
        if (kx7utils_GetProductCodeBasedOnDeviceDescriptor(&descriptor) == code) return &facts;
    }
    return nullptr;
}

}  // namespace flash_setup
