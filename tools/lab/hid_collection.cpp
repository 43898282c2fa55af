/*
 * Finds a HID controller's collections among the enabled HID interfaces, keeping those whose Plug
 * and Play node is a child of the controller's USB node, and opens them from an app::Process on
 * the emulated machine. readCollections opens each collection in turn, records what each user-mode
 * HID query returns, and closes it again. HidCollection instead keeps the first collection's
 * handle for its lifetime, with capabilities read once in the constructor that size its input
 * reads; the destructor closes the handle.
 */
#include "tools/lab/hid_collection.h"

#include <fmt/format.h>

#include "platform/core/ntstatus.h"
#include "platform/hid/hid_user.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

struct CollectionPath {
    std::string instanceId;
    std::string path;
};

// The HID interfaces whose device is a child of the node `parent`.
std::vector<CollectionPath> collectionPaths(LabSession& session, const std::string& parent) {
    std::vector<CollectionPath> paths;
    pnp::Manager& pnp = session.machine().pnp();
    for (const pnp::InterfaceInfo& info : pnp.interfaces().list(hid::kInterfaceGuid)) {
        // Disabled interfaces are skipped, so a removed collection does not appear.
        if (!info.enabled) continue;
        const auto node = pnp.node(info.instanceId);
        // An interface whose node is unknown is skipped; the rest match on the node's parent ID.
        if (node && node->parentId == parent) paths.push_back(CollectionPath{info.instanceId, info.userLink});
    }
    return paths;
}

// ... of the controller's USB node.
std::vector<CollectionPath> collectionPaths(LabSession& session, const PluggedDevice& device) {
    // A device with no port has no USB node, so no collections.
    if (!device.port) return {};
    return collectionPaths(session, device.port->instanceId());
}

std::optional<HIDP_CAPS> capsOf(app::Process& process, HANDLE handle) {
    std::vector<UCHAR> preparsed;
    // Capabilities come from the preparsed data, and either call failing gives nothing.
    if (!hid::HidD_GetPreparsedData(process, handle, preparsed).ok()) return std::nullopt;
    HIDP_CAPS caps{};
    if (hid::HidP_GetCaps(preparsed, caps) != HIDP_STATUS_SUCCESS) return std::nullopt;
    return caps;
}

}  // namespace

std::vector<CollectionFacts> readCollections(LabSession& session, const PluggedDevice& device) {
    std::vector<CollectionFacts> collections;
    app::Process process(session.machine().kernel(), "fsim-lab");
    for (const CollectionPath& path : collectionPaths(session, device)) {
        CollectionFacts facts;
        facts.instanceId = path.instanceId;
        facts.path = path.path;
        // A collection that does not open is still listed, with its status and the other fields
        // empty.
        const app::OpenResult opened = process.createFile(path.path);
        facts.openStatus = opened.status;
        if (opened.ok()) {
            HIDD_ATTRIBUTES attributes{};
            if (hid::HidD_GetAttributes(process, opened.handle, attributes).ok()) facts.attributes = attributes;
            facts.caps = capsOf(process, opened.handle);
            // One string is reused; each query's result is copied only when that query succeeds.
            std::u16string text;
            if (hid::HidD_GetProductString(process, opened.handle, text).ok()) facts.product = text;
            if (hid::HidD_GetManufacturerString(process, opened.handle, text).ok()) facts.manufacturer = text;
            if (hid::HidD_GetSerialNumberString(process, opened.handle, text).ok()) facts.serial = text;
            (void)process.closeHandle(opened.handle);
        }
        collections.push_back(std::move(facts));
    }
    return collections;
}

HidCollection::HidCollection(LabSession& session, const PluggedDevice& device)
    : HidCollection(session, device.port ? device.port->instanceId() : std::string(), device.record.id) {}

HidCollection::HidCollection(LabSession& session, const std::string& instanceId, unsigned deviceId)
    : process_(session.machine().kernel(), "fsim-lab") {
    const std::vector<CollectionPath> paths =
        instanceId.empty() ? std::vector<CollectionPath>() : collectionPaths(session, instanceId);
    if (paths.empty()) {
        throw LabError(fmt::format("device {} has no HID collection an application can open (\"fsim-lab show {}\" "
                                   "tells its state)",
                                   deviceId, deviceId));
    }
    // Only the first path found is opened.
    const app::OpenResult opened = process_.createFile(paths.front().path);
    if (!opened.ok()) {
        throw LabError(fmt::format("the HID collection of device {} cannot be opened: {}", deviceId,
                                   core::statusName(opened.status)));
    }
    handle_ = opened.handle;
    const std::optional<HIDP_CAPS> caps = capsOf(process_, handle_);
    // The handle is closed here because a constructor that throws never runs the destructor.
    if (!caps) {
        (void)process_.closeHandle(handle_);
        throw LabError(fmt::format("the HID collection of device {} gives no capabilities", deviceId));
    }
    caps_ = *caps;
}

HidCollection::~HidCollection() {
    if (handle_ != nullptr) (void)process_.closeHandle(handle_);
}

std::optional<std::vector<UCHAR>> HidCollection::readInput(std::chrono::nanoseconds limit, app::IoResult& result) {
    // At least one byte is allocated even when the capabilities give a zero input length.
    const ULONG length = std::max<ULONG>(caps_.InputReportByteLength, 1);
    app::UserBuffer buffer = process_.allocate(length);
    if (buffer.address == nullptr) throw LabError("the application has no memory for the report");
    app::PendingIo pending = process_.readFileOverlapped(handle_, buffer.address, length);
    std::optional<app::IoResult> io = pending.waitFor(limit);
    if (!io) {
        // The buffer stays the read's until the cancelled read has ended.
        pending.cancel();
        // The second wait, with the same limit, lets the cancelled read end before its buffer is
        // unmapped below.
        io = pending.waitFor(limit);
        if (!io) throw LabError("an input report read does not end, even cancelled");
    }
    result = *io;
    std::optional<std::vector<UCHAR>> report;
    if (io->ok()) {
        // The report is the bytes the read says it returned, clamped to the buffer length.
        report.emplace(buffer.bytes.begin(), buffer.bytes.begin() + std::ptrdiff_t(std::min<ULONG_PTR>(io->information, length)));
    }
    process_.memory().unmap(buffer.address);
    return report;
}

// Both feature calls go straight to the HID user-mode calls on the open handle.
app::IoResult HidCollection::getFeature(std::span<UCHAR> report) { return hid::HidD_GetFeature(process_, handle_, report); }

app::IoResult HidCollection::setFeature(std::span<const UCHAR> report) {
    return hid::HidD_SetFeature(process_, handle_, report);
}

}  // namespace lab
