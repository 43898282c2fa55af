/*
 * Asks a device stack about itself through sendPnpIrp and reads each answer the driver left in
 * IoStatus.Information. Every pointer answer goes through requirePoolAnswer, which looks it up in
 * the pool and raises a verifier failure when it is not a pool block or is smaller than the record
 * expected; strings must also be terminated within their block. Each answer block is freed once
 * its contents are copied, so callers get plain C++ values only. queryIdentity builds on the ID
 * and text helpers, while queryRelations hands back the reported device object pointers.
 */
#include "platform/pnp/device_queries.h"

#include <fmt/format.h>

#include "platform/core/unicode.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/world.h"
#include "platform/pnp/irp_sender.h"

namespace pnp {
namespace {

// Names the device in verifier messages: its object name when it has one, else its address.
std::string describe(PDEVICE_OBJECT pdo) {
    return pdo->name.empty() ? fmt::format("{}", static_cast<const void*>(pdo)) : core::toUtf8(pdo->name);
}

// The pool block a driver answered with, of at least `minimum` bytes.
std::size_t requirePoolAnswer(ULONG_PTR information, std::size_t minimum, PDEVICE_OBJECT pdo, const char* what) {
    // The pool lookup gives the block's real size, which bounds every read of the answer below.
    auto block = km::world().pool().lookup(reinterpret_cast<const void*>(information));
    if (!block) {
        km::verifier::fail(fmt::format("the answer to {} for device {} is not a pool allocation", what, describe(pdo)));
    }
    // Callers read at least `minimum` bytes at once, so a smaller block fails here before anything
    // is read.
    if (block->size < minimum) {
        km::verifier::fail(fmt::format("the answer to {} for device {} is a pool block of {} bytes, too small",
                                       what, describe(pdo), block->size));
    }
    // The whole block size is returned, not `minimum`, so callers can bound counts and terminators
    // by what was really allocated.
    return block->size;
}

// The string or multi-string a driver answered with, freed here.
std::optional<std::u16string> takeString(const IrpResult& result, PDEVICE_OBJECT pdo, const char* what,
                                         bool multi) {
    // A failed status or a null answer yields nothing, and nothing is read or freed.
    if (!NT_SUCCESS(result.status) || result.information == 0) return std::nullopt;
    std::size_t size = requirePoolAnswer(result.information, sizeof(WCHAR), pdo, what);
    const auto* units = reinterpret_cast<const char16_t*>(result.information);
    // Counts whole UTF-16 units; an odd trailing byte is ignored.
    std::size_t count = size / sizeof(WCHAR);
    // The end: the first NUL, or for a multi-string the first empty string.
    std::size_t end = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (units[i] != 0) continue;
        // A plain string ends at its first NUL. A multi-string ends at a NUL that opens it (an
        // empty list) or at a NUL followed by another, keeping the first of the pair: for units
        // A,0,B,0,0 the pair starts at index 3, end is 4, and the text is A,0,B,0 with the last
        // string's terminator included.
        if (!multi || i == 0 || (i + 1 < count && units[i + 1] == 0)) {
            end = multi && i > 0 ? i + 1 : i;
            break;
        }
    }
    // End still at count means no terminator fit in the block; for a multi-string this includes
    // A,0 in a two-unit block, whose closing NUL has no second NUL after it.
    if (end == count) {
        km::verifier::fail(fmt::format("the answer to {} for device {} is not terminated within its {} bytes", what,
                                       describe(pdo), size));
    }
    // Copied before the block is freed on the next line, as `units` points into it.
    std::u16string text(units, end);
    ExFreePool(reinterpret_cast<PVOID>(result.information));
    return text;
}

std::optional<std::string> queryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, const char* what) {
    // The ID type goes into the top stack location; the answer is read as a single NUL-terminated
    // string.
    IrpResult result = sendPnpIrp(pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = type; });
    auto text = takeString(result, pdo, what, false);
    if (!text) return std::nullopt;
    return core::toUtf8(*text);
}

std::vector<std::string> queryIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, const char* what) {
    // Hardware and compatible IDs come back as a multi-string; a missing answer gives an empty
    // list, not an error.
    IrpResult result = sendPnpIrp(pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = type; });
    std::vector<std::string> out;
    if (auto text = takeString(result, pdo, what, true)) {
        for (const auto& id : core::parseMultiSz(*text)) out.push_back(core::toUtf8(id));
    }
    return out;
}

std::string queryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, const char* what) {
    IrpResult result =
        sendPnpIrp(pdo, IRP_MN_QUERY_DEVICE_TEXT,
                   [&](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceText.DeviceTextType = type; });
    auto text = takeString(result, pdo, what, false);
    // A device without text gives an empty string, so description and location are never absent,
    // only empty.
    return text ? core::toUtf8(*text) : std::string();
}

}  // namespace

DeviceIdentity queryIdentity(PDEVICE_OBJECT pdo) {
    DeviceIdentity identity;
    // Both answers are required: a missing or empty device ID or instance part is a verifier
    // failure rather than an absent value.
    auto deviceId = queryId(pdo, BusQueryDeviceID, "IRP_MN_QUERY_ID (BusQueryDeviceID)");
    auto instancePart = queryId(pdo, BusQueryInstanceID, "IRP_MN_QUERY_ID (BusQueryInstanceID)");
    if (!deviceId || deviceId->empty() || !instancePart || instancePart->empty()) {
        km::verifier::fail(fmt::format("device {} reported by its bus did not answer its device ID and instance ID",
                                       describe(pdo)));
    }
    // The instance part must be a single path component, so a backslash in it is refused.
    if (instancePart->find('\\') != std::string::npos) {
        km::verifier::fail(fmt::format("device {} reported the instance ID '{}', which holds a backslash",
                                       describe(pdo), *instancePart));
    }
    identity.deviceId = *deviceId;
    identity.instancePart = *instancePart;
    identity.hardwareIds = queryIds(pdo, BusQueryHardwareIDs, "IRP_MN_QUERY_ID (BusQueryHardwareIDs)");
    identity.compatibleIds = queryIds(pdo, BusQueryCompatibleIDs, "IRP_MN_QUERY_ID (BusQueryCompatibleIDs)");
    identity.description = queryText(pdo, DeviceTextDescription, "IRP_MN_QUERY_DEVICE_TEXT (description)");
    identity.location = queryText(pdo, DeviceTextLocationInformation, "IRP_MN_QUERY_DEVICE_TEXT (location)");

    DEVICE_CAPABILITIES& capabilities = identity.capabilities;
    // The record is prefilled before the query: Size and Version as the request expects, and
    // Address and UINumber at 0xFFFFFFFF so a stack that leaves them untouched reads as having
    // none.
    capabilities = DEVICE_CAPABILITIES{};
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    // The record lives in `identity`, so drivers fill it in place through this pointer and nothing
    // is freed for this query.
    PDEVICE_CAPABILITIES pointer = &capabilities;
    IrpResult answer =
        sendPnpIrp(pdo, IRP_MN_QUERY_CAPABILITIES,
                   [&](PIO_STACK_LOCATION l) { l->Parameters.DeviceCapabilities.Capabilities = pointer; });
    if (!NT_SUCCESS(answer.status)) {
        // No answer: a device with no address, not unique, no power mapping.
        capabilities = DEVICE_CAPABILITIES{};
        capabilities.Address = 0xFFFFFFFF;
        capabilities.UINumber = 0xFFFFFFFF;
    }

    // Only a successful, non-null answer sets busNumber; otherwise it stays empty.
    IrpResult bus = sendPnpIrp(pdo, IRP_MN_QUERY_BUS_INFORMATION);
    if (NT_SUCCESS(bus.status) && bus.information != 0) {
        requirePoolAnswer(bus.information, sizeof(PNP_BUS_INFORMATION), pdo, "IRP_MN_QUERY_BUS_INFORMATION");
        identity.busNumber = reinterpret_cast<PPNP_BUS_INFORMATION>(bus.information)->BusNumber;
        // The bus number is read before the block is freed.
        ExFreePool(reinterpret_cast<PVOID>(bus.information));
    }
    return identity;
}

std::optional<std::vector<PDEVICE_OBJECT>> queryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    IrpResult result =
        sendPnpIrp(pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                   [&](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = type; });
    // A failed request returns nothing, unlike a successful answer with no block, which returns an
    // empty list.
    if (!NT_SUCCESS(result.status)) return std::nullopt;
    std::vector<PDEVICE_OBJECT> devices;
    if (result.information == 0) return devices;
    const char* what = "IRP_MN_QUERY_DEVICE_RELATIONS";
    // The block must at least hold the Count field before Objects; its true size then bounds how
    // many pointers may follow.
    std::size_t size = requirePoolAnswer(result.information, offsetof(DEVICE_RELATIONS, Objects), pdo, what);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    // If Objects sits at offset 8 with 8-byte pointers, a 32-byte block has room for (32 - 8) / 8
    // = 3 devices, so a Count of 4 is refused.
    std::size_t room = (size - offsetof(DEVICE_RELATIONS, Objects)) / sizeof(PDEVICE_OBJECT);
    if (relations->Count > room) {
        km::verifier::fail(fmt::format("the answer to {} for device {} counts {} devices in room for {}", what,
                                       describe(pdo), relations->Count, room));
    }
    // The pointers are copied as reported; no reference is taken or dropped here.
    devices.assign(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
    return devices;
}

}  // namespace pnp
