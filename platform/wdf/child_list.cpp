/*
 * Keeps a bus driver's child identification descriptions as entries, each Present or Missing, and
 * turns them into the bus relations Plug and Play asks for. Drivers add descriptions or mark them
 * missing either directly or between beginScan and endScan; endScan marks Missing every entry not
 * reported during the scan. Changes call invalidate so that Plug and Play enumerates again.
 * reportRelations runs on the Plug and Play thread: it discards finished entries, has the driver
 * create devices for new present ones, and returns the present children's device objects. Open
 * iterations hold back deletions until the last one ends, which then requests another enumeration.
 */
#include "platform/wdf/child_list.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/verifier.h"
#include "platform/pnp/pnp_api.h"
#include "platform/wdf/device.h"
#include "platform/wdf/pdo.h"

namespace wdf {
namespace {
constexpr ULONG kTag = MakeTag("WChl");
}

ChildList::ChildList(Device* device, const WDF_CHILD_LIST_CONFIG& config)
    : Object("child list", device, nullptr), device_(device), config_(config) {}

// Uses the driver's compare callback when one is set, which then runs under mutex_. Otherwise it
// compares the whole configured size byte for byte, padding included.
bool ChildList::same(const Entry& entry, const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) const {
    auto* mine = headerOf(entry);
    if (config_.EvtChildListIdentificationDescriptionCompare != nullptr) {
        return config_.EvtChildListIdentificationDescriptionCompare(
                   const_cast<ChildList*>(this), mine,
                   const_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(description)) != FALSE;
    }
    return std::memcmp(mine, description, config_.IdentificationDescriptionSize) == 0;
}

void ChildList::invalidate() {
    // Nothing is requested while the device has no PDO.
    if (device_->pdo() != nullptr) IoInvalidateDeviceRelations(device_->pdo(), BusRelations);
}

NTSTATUS ChildList::addOrUpdateAsPresent(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) {
    // The description must be exactly the list's configured size.
    if (description == nullptr || description->IdentificationDescriptionSize != config_.IdentificationDescriptionSize) {
        return STATUS_INVALID_PARAMETER;
    }
    bool invalidateNow = false;
    {
        std::lock_guard lk(mutex_);
        for (const EntryPtr& entry : entries_) {
            // Already present: the entry is only marked as seen so that endScan keeps it. No
            // enumeration is requested.
            if (entry->state == State::Present && same(*entry, description)) {
                entry->seenInScan = true;
                return STATUS_OBJECT_NAME_EXISTS;
            }
        }
        // A child marked missing whose absence Plug and Play has not heard
        // yet (a parent that unplugs its children when it stops and plugs
        // them again when it restarts) is present again, with its device:
        // a second device for it would carry the same instance ID.
        for (const EntryPtr& entry : entries_) {
            if (entry->state == State::Missing && !entry->reportedMissing && same(*entry, description)) {
                entry->state = State::Present;
                entry->seenInScan = true;
                return STATUS_SUCCESS;
            }
        }
        // Entries are shared pointers, so an iterator's snapshot keeps an entry alive after it is
        // erased from the list.
        auto entry = std::make_shared<Entry>();
        entry->bytes = std::make_unique<UCHAR[]>(config_.IdentificationDescriptionSize);
        auto* copy = headerOf(*entry);
        // The size is set before the duplicate or copy callback runs, so the callback sees a valid
        // header.
        copy->IdentificationDescriptionSize = config_.IdentificationDescriptionSize;
        if (config_.EvtChildListIdentificationDescriptionDuplicate != nullptr) {
            NTSTATUS status = config_.EvtChildListIdentificationDescriptionDuplicate(
                this, const_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(description), copy);
            // A failed duplicate drops the new entry and leaves the list unchanged.
            if (!NT_SUCCESS(status)) return status;
        } else if (config_.EvtChildListIdentificationDescriptionCopy != nullptr) {
            config_.EvtChildListIdentificationDescriptionCopy(
                this, const_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(description), copy);
        } else {
            std::memcpy(copy, description, config_.IdentificationDescriptionSize);
        }
        entries_.push_back(std::move(entry));
        // During a scan the request waits for endScan, which always calls invalidate. Outside a
        // scan it is made now, after the lock is released.
        invalidateNow = !scanning_;
    }
    if (invalidateNow) invalidate();
    return STATUS_SUCCESS;
}

NTSTATUS ChildList::updateAsMissing(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) {
    if (description == nullptr || description->IdentificationDescriptionSize != config_.IdentificationDescriptionSize) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const EntryPtr& entry) {
            return entry->state == State::Present && same(*entry, description);
        });
        // Only a present entry can be marked missing. A repeated call finds none and returns
        // STATUS_NO_SUCH_DEVICE.
        if (it == entries_.end()) return STATUS_NO_SUCH_DEVICE;
        (*it)->state = State::Missing;
    }
    invalidate();
    return STATUS_SUCCESS;
}

void ChildList::beginScan() {
    std::lock_guard lk(mutex_);
    scanning_ = true;
    for (const EntryPtr& entry : entries_) entry->seenInScan = false;
}

void ChildList::endScan() {
    {
        std::lock_guard lk(mutex_);
        scanning_ = false;
        for (const EntryPtr& entry : entries_) {
            // An entry not reported since beginScan becomes Missing.
            if (!entry->seenInScan) entry->state = State::Missing;
        }
    }
    // Requests enumeration even when no entry changed.
    invalidate();
}

size_t ChildList::presentCount() const {
    std::lock_guard lk(mutex_);
    return size_t(std::count_if(entries_.begin(), entries_.end(),
                                [](const EntryPtr& entry) { return entry->state == State::Present; }));
}

size_t ChildList::entryCount() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

Device* ChildList::deviceOf(const WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* description) const {
    std::lock_guard lk(mutex_);
    for (const EntryPtr& entry : entries_) {
        if (entry->state == State::Present && same(*entry, description)) return entry->child;
    }
    return nullptr;
}

// Runs the driver's cleanup on the description before the child's device is destroyed. Every
// caller here does this outside mutex_.
void ChildList::discard(Entry& entry) {
    if (config_.EvtChildListIdentificationDescriptionCleanup != nullptr) {
        config_.EvtChildListIdentificationDescriptionCleanup(this, headerOf(entry));
    }
    if (entry.child != nullptr) entry.child->destroy();
    entry.child = nullptr;
}

PDEVICE_RELATIONS ChildList::reportRelations() {
    km::verifier::requirePassive("child list enumeration");
    // What went since the last look: descriptions of children never created
    // or whose removal has finished.
    std::vector<EntryPtr> gone;
    std::vector<EntryPtr> toCreate;
    {
        std::lock_guard lk(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& entry = **it;
            // An entry is finished when no iteration is open, it is Missing, and either it never
            // got a device or Plug and Play was told it is missing and its device is now
            // deletable. A child reported missing whose device is not yet deletable waits for a
            // later call.
            const bool finished = iterations_ == 0 && entry.state == State::Missing &&
                                  (entry.child == nullptr || (entry.reportedMissing && entry.child->deletable()));
            // With an iteration open, missing entries are kept, and endIteration asks for the
            // enumeration that will remove them.
            if (iterations_ != 0 && entry.state == State::Missing) deletionDeferred_ = true;
            if (finished) {
                gone.push_back(*it);
                it = entries_.erase(it);
                continue;
            }
            if (entry.state == State::Present && entry.child == nullptr) toCreate.push_back(*it);
            ++it;
        }
    }
    // Cleanup callbacks and device destruction run outside the lock.
    for (const EntryPtr& entry : gone) discard(*entry);
    gone.clear();
    // New children's devices are made here, on the Plug and Play thread.
    for (const EntryPtr& entry : toCreate) {
        // Links the new PDO to this parent and list. The create callback must leave the device it
        // made in init.created.
        auto settings = std::make_shared<PdoSettings>();
        settings->parent = device_;
        settings->list = this;
        DeviceInit init;
        init.driver = device_->driver();
        init.pdoSettings = settings;
        NTSTATUS status = config_.EvtChildListCreateDevice != nullptr
                              ? config_.EvtChildListCreateDevice(this, headerOf(*entry), &init)
                              : STATUS_NOT_SUPPORTED;
        // A reported success with no created device counts as a failure.
        if (NT_SUCCESS(status) && init.created == nullptr) status = STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(status)) {
            // A child that could not be made is forgotten, as if it had never been reported.
            if (init.created != nullptr) init.created->destroy();
            std::lock_guard lk(mutex_);
            // Now Missing with no device, so the second pass erases it unless an iteration is
            // open.
            entry->state = State::Missing;
            continue;
        }
        std::lock_guard lk(mutex_);
        entry->child = init.created;
    }
    std::vector<PDEVICE_OBJECT> present;
    {
        std::lock_guard lk(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& entry = **it;
            if (entry.state == State::Present && entry.child != nullptr) {
                present.push_back(entry.child->wdm());
            } else if (entry.child != nullptr) {
                // Leaving a missing child out of the relations is how Plug and Play learns it is
                // gone. reportedMissing lets a later call discard the entry once its device is
                // deletable.
                entry.reportedMissing = true;
                entry.child->markReportedMissing();
            } else if (entry.state == State::Present || iterations_ != 0) {
                // Added while this enumeration made the others' devices: its
                // add asked for another enumeration, which makes its device.
            } else {
                // Missing, with no device and no iteration open: erased now.
                gone.push_back(*it);
                it = entries_.erase(it);
                continue;
            }
            ++it;
        }
    }
    for (const EntryPtr& entry : gone) discard(*entry);
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, deviceRelationsSize(ULONG(present.size())), kTag));
    // If the allocation fails, null is returned and the created devices stay recorded on their
    // entries.
    if (relations == nullptr) return nullptr;
    relations->Count = ULONG(present.size());
    for (size_t i = 0; i < present.size(); ++i) {
        // Each device object handed out carries its own reference.
        ObReferenceObject(present[i]);
        relations->Objects[i] = present[i];
    }
    return relations;
}

namespace {
// The iterator's reserved words: the snapshot of entries and the position.
using Snapshot = std::vector<std::shared_ptr<void>>;
}  // namespace

void ChildList::beginIteration(WDF_CHILD_LIST_ITERATOR& iterator) {
    // The snapshot holds only entries that were present when it was taken, so later changes to the
    // list do not shift positions.
    auto* snapshot = new Snapshot();
    {
        std::lock_guard lk(mutex_);
        // While this count is nonzero, reportRelations holds back deletions.
        ++iterations_;
        for (const EntryPtr& entry : entries_) {
            if (entry->state == State::Present) snapshot->push_back(entry);
        }
    }
    iterator.Reserved[0] = snapshot;
    // Reserved[1] holds the next position as an integer, starting at 0.
    iterator.Reserved[1] = nullptr;
}

NTSTATUS ChildList::retrieveNext(WDF_CHILD_LIST_ITERATOR& iterator, Device** device, WDF_CHILD_RETRIEVE_INFO* info) {
    auto* snapshot = static_cast<Snapshot*>(iterator.Reserved[0]);
    if (device != nullptr) *device = nullptr;
    // An iterator that was never begun or has already ended gets STATUS_INVALID_DEVICE_REQUEST,
    // with the device output cleared.
    if (snapshot == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    auto position = reinterpret_cast<std::size_t>(iterator.Reserved[1]);
    // With 2 entries in the snapshot, the first two calls return them and the third returns
    // STATUS_NO_MORE_ENTRIES.
    if (position >= snapshot->size()) return STATUS_NO_MORE_ENTRIES;
    iterator.Reserved[1] = reinterpret_cast<PVOID>(position + 1);
    auto* entry = static_cast<Entry*>((*snapshot)[position].get());
    // child is read under the lock because reportRelations sets it, so a device created after
    // beginIteration is still seen.
    std::lock_guard lk(mutex_);
    if (device != nullptr) *device = entry->child;
    if (info != nullptr) {
        info->Status = entry->child != nullptr ? WdfChildListRetrieveDeviceSuccess : WdfChildListRetrieveDeviceNotYetCreated;
        if (info->IdentificationDescription != nullptr) {
            // Copies the smaller of the caller's stated size and the list's size.
            std::memcpy(info->IdentificationDescription, headerOf(*entry),
                        std::min<ULONG>(info->IdentificationDescription->IdentificationDescriptionSize,
                                        config_.IdentificationDescriptionSize));
        }
    }
    return STATUS_SUCCESS;
}

void ChildList::endIteration(WDF_CHILD_LIST_ITERATOR& iterator) {
    // Deleting the snapshot releases its references to the entries.
    delete static_cast<Snapshot*>(iterator.Reserved[0]);
    iterator.Reserved[0] = nullptr;
    bool enumerate = false;
    {
        std::lock_guard lk(mutex_);
        // When the last open iteration ends, it requests the enumeration that deletion was waiting
        // for.
        if (--iterations_ == 0 && deletionDeferred_) {
            deletionDeferred_ = false;
            enumerate = true;
        }
    }
    if (enumerate) invalidate();
}

void ChildList::removeAll() {
    std::vector<EntryPtr> all;
    {
        std::lock_guard lk(mutex_);
        // The swap empties the list under the lock, and the children are removed and discarded
        // outside it.
        all.swap(entries_);
    }
    for (const EntryPtr& entry : all) {
        // The child is removed before discard destroys its device.
        if (entry->child != nullptr) entry->child->removeAsChild();
        discard(*entry);
    }
}

void ChildList::teardown() { removeAll(); }

}  // namespace wdf

NTSTATUS WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                             PWDF_OBJECT_ATTRIBUTES) {
    // The size must hold at least the header. The config is copied, so the caller's struct need
    // not outlive the call.
    if (DeviceInit == nullptr || Config == nullptr || Config->IdentificationDescriptionSize <
                                                          sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->childListConfig = std::make_shared<WDF_CHILD_LIST_CONFIG>(*Config);
    return STATUS_SUCCESS;
}

WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo) { return Fdo != nullptr ? Fdo->childList() : nullptr; }

NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription, PVOID) {
    // A null list handle is refused before the call is passed on.
    if (ChildList == nullptr) return STATUS_INVALID_PARAMETER;
    return ChildList->addOrUpdateAsPresent(IdentificationDescription);
}

NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription) {
    if (ChildList == nullptr) return STATUS_INVALID_PARAMETER;
    return ChildList->updateAsMissing(IdentificationDescription);
}

void WdfChildListBeginScan(WDFCHILDLIST ChildList) {
    if (ChildList != nullptr) ChildList->beginScan();
}

void WdfChildListEndScan(WDFCHILDLIST ChildList) {
    if (ChildList != nullptr) ChildList->endScan();
}

WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList) { return ChildList != nullptr ? ChildList->device() : nullptr; }

void WdfChildListBeginIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator) {
    if (ChildList != nullptr && Iterator != nullptr) ChildList->beginIteration(*Iterator);
}

NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator, WDFDEVICE* Device,
                                        PWDF_CHILD_RETRIEVE_INFO Info) {
    if (ChildList == nullptr || Iterator == nullptr) return STATUS_INVALID_PARAMETER;
    return ChildList->retrieveNext(*Iterator, Device, Info);
}

void WdfChildListEndIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator) {
    if (ChildList != nullptr && Iterator != nullptr) ChildList->endIteration(*Iterator);
}
