// The framework's default child list of a bus driver's device: the driver
// describes each child with an identification description of its own layout
// (a header giving its size first), adds it as present or marks it missing,
// or reports every child again inside a scan; the framework keeps its own
// copies (through the driver's duplicate, compare and cleanup callbacks),
// asks Plug and Play to enumerate, and creates each new child's device when
// the bus relations are queried (EvtChildListCreateDevice, on the Plug and
// Play thread, so creation is asynchronous to the driver's add). A child
// reported missing is removed by Plug and Play; its device object is deleted
// once nothing is attached to it any more, and its description cleaned up.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/pnp_power_types.h"
#include "platform/wdf/object.h"

namespace wdf {
class ChildList;
}
using WDFCHILDLIST = wdf::ChildList*;

struct WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER {
    ULONG IdentificationDescriptionSize;
};
using PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER = WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER*;

inline void WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header,
                                                             ULONG size) {
    header->IdentificationDescriptionSize = size;
}

using PFN_WDF_CHILD_LIST_CREATE_DEVICE = NTSTATUS (*)(WDFCHILDLIST ChildList,
                                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Description,
                                                      PWDFDEVICE_INIT ChildInit);
using PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN = void (*)(WDFCHILDLIST ChildList);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY =
    void (*)(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Source,
             PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Destination);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE =
    NTSTATUS (*)(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Source,
                 PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Destination);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE =
    BOOLEAN (*)(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER First,
                PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Second);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP =
    void (*)(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Description);

struct WDF_CHILD_LIST_CONFIG {
    ULONG Size;
    ULONG IdentificationDescriptionSize;
    ULONG AddressDescriptionSize;
    PFN_WDF_CHILD_LIST_CREATE_DEVICE EvtChildListCreateDevice;
    PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN EvtChildListScanForChildren;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY EvtChildListIdentificationDescriptionCopy;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE EvtChildListIdentificationDescriptionDuplicate;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE EvtChildListIdentificationDescriptionCompare;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP EvtChildListIdentificationDescriptionCleanup;
};
using PWDF_CHILD_LIST_CONFIG = WDF_CHILD_LIST_CONFIG*;

inline void WDF_CHILD_LIST_CONFIG_INIT(PWDF_CHILD_LIST_CONFIG config, ULONG identificationDescriptionSize,
                                       PFN_WDF_CHILD_LIST_CREATE_DEVICE createDevice) {
    *config = WDF_CHILD_LIST_CONFIG{};
    config->Size = sizeof(WDF_CHILD_LIST_CONFIG);
    config->IdentificationDescriptionSize = identificationDescriptionSize;
    config->EvtChildListCreateDevice = createDevice;
}

// An iteration over the list's children (WdfChildListBeginIteration): the
// devices it hands out stay until its end, whatever Plug and Play does with
// them meanwhile.
enum WDF_CHILD_LIST_RETRIEVE_DEVICE_STATUS {
    WdfChildListRetrieveDeviceUndefined = 0,
    WdfChildListRetrieveDeviceSuccess,
    WdfChildListRetrieveDeviceNotYetCreated,
    WdfChildListRetrieveDeviceNoSuchDevice,
};

struct WDF_CHILD_RETRIEVE_INFO {
    ULONG Size;
    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription;
    WDF_CHILD_LIST_RETRIEVE_DEVICE_STATUS Status;
};
using PWDF_CHILD_RETRIEVE_INFO = WDF_CHILD_RETRIEVE_INFO*;

inline void WDF_CHILD_RETRIEVE_INFO_INIT(PWDF_CHILD_RETRIEVE_INFO info,
                                         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description) {
    *info = WDF_CHILD_RETRIEVE_INFO{};
    info->Size = sizeof(WDF_CHILD_RETRIEVE_INFO);
    info->IdentificationDescription = description;
}

inline constexpr ULONG WdfRetrievePresentChildren = 0x1;

struct WDF_CHILD_LIST_ITERATOR {
    ULONG Size;
    ULONG Flags;
    PVOID Reserved[4];  // the framework's: the children seen at the beginning, the position
};
using PWDF_CHILD_LIST_ITERATOR = WDF_CHILD_LIST_ITERATOR*;

inline void WDF_CHILD_LIST_ITERATOR_INIT(PWDF_CHILD_LIST_ITERATOR iterator, ULONG flags) {
    *iterator = WDF_CHILD_LIST_ITERATOR{};
    iterator->Size = sizeof(WDF_CHILD_LIST_ITERATOR);
    iterator->Flags = flags;
}

namespace wdf {

class ChildList : public Object {
public:
    ChildList(Device* device, const WDF_CHILD_LIST_CONFIG& config);

    Device* device() const { return device_; }

    NTSTATUS addOrUpdateAsPresent(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description);
    NTSTATUS updateAsMissing(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description);
    void beginScan();
    void endScan();

    // Children present or on their way out (reported missing but not yet
    // deleted), for tests and the lab.
    size_t presentCount() const;
    size_t entryCount() const;
    // The child device of a present description, null before it is created.
    Device* deviceOf(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) const;

    // Iteration over the present children, at up to DISPATCH_LEVEL. While any
    // iteration runs, no child device is deleted (the enumeration that would
    // delete one leaves it for the next, which the last end asks for).
    void beginIteration(WDF_CHILD_LIST_ITERATOR& iterator);
    // STATUS_NO_MORE_ENTRIES after the last child; a child whose device is not
    // made yet comes with a null device and the status "not yet created".
    NTSTATUS retrieveNext(WDF_CHILD_LIST_ITERATOR& iterator, Device** device, WDF_CHILD_RETRIEVE_INFO* info);
    void endIteration(WDF_CHILD_LIST_ITERATOR& iterator);

    // The device's answer to IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations):
    // creates the devices of new children, and returns the present ones
    // (each referenced) in a pool-allocated relations block, or null when
    // that cannot be allocated.
    PDEVICE_RELATIONS reportRelations();
    // The device is being removed: every child device left is removed and
    // deleted, every description cleaned up.
    void removeAll();

protected:
    void teardown() override;

private:
    enum class State { Present, Missing };
    struct Entry {
        std::unique_ptr<UCHAR[]> bytes;
        State state = State::Present;
        bool seenInScan = true;
        bool reportedMissing = false;  // left out of a relations answer since
        Device* child = nullptr;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER headerOf(const Entry& entry) const {
        return reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(entry.bytes.get());
    }
    bool same(const Entry& entry, const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) const;
    // Drops the entry's description (the driver's cleanup) and its deleted device.
    void discard(Entry& entry);
    void invalidate();

    Device* device_;
    const WDF_CHILD_LIST_CONFIG config_;
    mutable std::mutex mutex_;
    std::vector<EntryPtr> entries_;
    bool scanning_ = false;
    int iterations_ = 0;
    bool deletionDeferred_ = false;
};

}  // namespace wdf

NTSTATUS WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                             PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes);
WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo);
NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PVOID AddressDescription);
NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription);
void WdfChildListBeginScan(WDFCHILDLIST ChildList);
void WdfChildListEndScan(WDFCHILDLIST ChildList);
WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList);
void WdfChildListBeginIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator);
NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator, WDFDEVICE* Device,
                                        PWDF_CHILD_RETRIEVE_INFO Info);
void WdfChildListEndIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator);
