// A HID controller's collections as an application uses them: found among
// the enabled HID interfaces by their parent (the controller's USB node),
// opened by a process of the machine, and read with the user-mode HID calls
// (attributes, strings, preparsed capabilities, input reports with a limit
// of virtual time, feature reports got and set).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/app/process.h"
#include "platform/hid/hid_types.h"
#include "tools/lab/lab_session.h"

namespace lab {

// What an application learns of one collection; a call that fails leaves
// its part empty and says so in its status.
struct CollectionFacts {
    std::string instanceId;
    std::string path;
    NTSTATUS openStatus = STATUS_SUCCESS;
    std::optional<HIDD_ATTRIBUTES> attributes;
    std::optional<HIDP_CAPS> caps;
    std::optional<std::u16string> product, manufacturer, serial;
};

// Every collection of the device, in the order the interfaces were enabled.
std::vector<CollectionFacts> readCollections(LabSession& session, const PluggedDevice& device);

// The device's first collection, opened for the lab's commands.
class HidCollection {
public:
    // Throws LabError when the device has no collection an application can open.
    HidCollection(LabSession& session, const PluggedDevice& device);
    // The first collection of the Plug and Play node `instanceId` (a unit of
    // a composite controller, the lab's device `deviceId`).
    HidCollection(LabSession& session, const std::string& instanceId, unsigned deviceId);
    ~HidCollection();
    HidCollection(const HidCollection&) = delete;
    HidCollection& operator=(const HidCollection&) = delete;

    const HIDP_CAPS& caps() const { return caps_; }

    // The next input report (ID byte first), or nothing when none comes
    // within `limit` of virtual time (the read is cancelled then).
    std::optional<std::vector<UCHAR>> readInput(std::chrono::nanoseconds limit, app::IoResult& result);
    // `report` holds the ID in byte 0; filled from the device.
    app::IoResult getFeature(std::span<UCHAR> report);
    app::IoResult setFeature(std::span<const UCHAR> report);

private:
    app::Process process_;
    HANDLE handle_ = nullptr;
    HIDP_CAPS caps_{};
};

}  // namespace lab
