/*
 * Implements a HID class driver on top of a miniport created by a per-driver factory.
 * registerMinidriver() must run first: it records the factory and routes every major function
 * here. addDevice() builds a function device over the transport, and on start the report
 * descriptor is parsed once and one child device is created per top-level collection. Input
 * reports arrive from the miniport through Fdo::inputReport, are shaped to the collection's report
 * length, and are queued into the ring of every open file of that collection, where they complete
 * waiting reads. Each collection's spin lock guards its open files, rings and waiting reads, and
 * its gone flag stops I/O across stop and removal.
 */
#include "platform/hid/class_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/trace.h"
#include "platform/core/unicode.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool_api.h"
#include "platform/kernel/spinlock.h"
#include "platform/kernel/user_memory.h"
#include "platform/pnp/pnp_api.h"
#include "platform/hid/report_descriptor.h"

namespace hid {
namespace {

// This pool tag is used for the strings and device relations this file allocates.
const ULONG kTag = MakeTag("HidC");

// One device extension layout serves both device kinds, and this field tells the dispatch routines
// which pointer is valid.
enum class Kind : ULONG { Fdo = 1, Collection = 2 };

struct Fdo;
struct Collection;

// The device extension of both kinds of device: which one, and its state.
struct Extension {
    // addDevice sets fdo and createCollections sets collection; the other pointer stays nullptr.
    Kind kind;
    Fdo* fdo;
    Collection* collection;
};

// One open file of a collection: its ring of reports and its waiting reads.
struct OpenFile {
    // cancelRead gets only the IRP, and reaches the collection's lock through this pointer.
    Collection* collection = nullptr;
    // This is the ring's limit in reports. When it is full, the oldest report is dropped to make
    // room.
    ULONG capacity = kDefaultInputBuffers;
    // Each entry is one report already padded to the collection's input report length.
    std::deque<std::vector<UCHAR>> ring;
    // Pending reads in arrival order; each one has cancelRead installed.
    std::deque<PIRP> waiting;
};

struct Collection {
    Fdo* parent = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    // The position in descriptor.collections. It also gives the Col suffix, the instance ID and
    // the capability Address.
    ULONG index = 0;
    TopLevelCollection tlc;
    // Built once at creation and handed out whole by IOCTL_HID_GET_COLLECTION_DESCRIPTOR. Its size
    // is reported as DescriptorSize.
    std::vector<UCHAR> preparsed;
    // Registered on the first start and kept across restarts. It is freed in deleteCollection.
    UNICODE_STRING link{};
    bool interfaceEnabled = false;  // PnP thread only
    // Guards gone, files, and each file's ring, waiting reads and capacity.
    KSPIN_LOCK lock;
    // Under lock.
    bool gone = false;
    // Every report for this collection is copied to each file listed here.
    std::vector<OpenFile*> files;
};

// The miniport calls inputReport on this object for every input report once startReading has
// succeeded.
struct Fdo final : InputSink {
    PDEVICE_OBJECT self = nullptr;
    // The device this FDO is attached to. Forwarded PnP and power IRPs go here.
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<Miniport> miniport;
    DeviceAttributes attributes;
    ReportDescriptor descriptor;
    // Kept in the same order as descriptor.collections, because inputReport maps a collection to
    // its device by index.
    std::vector<Collection*> collections;
    bool reading = false;  // PnP thread only
    // Set only when reads were running as the device left D0, so D0 restarts reading only in that
    // case.
    bool readAgainAtD0 = false;  // reads stopped for a low power state

    void inputReport(std::span<const UCHAR> report) override;
};

std::mutex gFactoriesMutex;
// Maps each registered driver object to its factory. registerMinidriver inserts, addDevice reads
// and unload erases, all under gFactoriesMutex.
std::map<PDRIVER_OBJECT, MiniportFactory> gFactories;

// Both device kinds are created with an extension of sizeof(Extension), so this cast holds for any
// device this driver created.
Extension* extensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Returns the status so a dispatch routine can complete and return in one statement.
NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS passDown(Fdo& fdo, PIRP irp) {
    // Skipping the location hands the lower driver this IRP's parameters unchanged, with no
    // completion routine of ours.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo.lower, irp);
}

NTSTATUS signalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion here so the waiting caller still owns the IRP and must complete it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event lives on this stack frame. That is sound only because the wait lasts until the
// completion routine has set it. Callers complete the IRP afterwards, as fdoPnp's start and
// fdoPower do.
NTSTATUS forwardAndWait(Fdo& fdo, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &signalEvent, &done, TRUE, TRUE, TRUE);
    IoCallDriver(fdo.lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

PWSTR poolString(const std::u16string& units) {
    auto* buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (units.size() + 1) * sizeof(WCHAR), kTag));
    if (buffer == nullptr) return nullptr;
    // Units are copied by count, so the embedded NULs of a multi-string survive. One more NUL is
    // added after them.
    std::memcpy(buffer, units.data(), units.size() * sizeof(WCHAR));
    buffer[units.size()] = 0;
    return buffer;
}

// ---- Reads and the ring ---------------------------------------------------------

// Copies as many whole reports from the ring as the read holds (at least one
// is there); under the collection's lock.
ULONG fillReadLocked(OpenFile& file, PIRP irp) {
    // Only whole reports are copied. For example, with a 64-byte read and three 32-byte reports
    // queued, two are copied and the third stays in the ring.
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    ULONG written = 0;
    // collectionRead refuses reads shorter than the input report length, and ring entries are
    // padded to that length, so the first report always fits.
    while (!file.ring.empty() && written + file.ring.front().size() <= length) {
        std::memcpy(out + written, file.ring.front().data(), file.ring.front().size());
        written += ULONG(file.ring.front().size());
        file.ring.pop_front();
    }
    return written;
}

void cancelRead(PDEVICE_OBJECT, PIRP irp) {
    // The cancel spin lock is released first, so the collection's lock is never taken while
    // holding it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* file = static_cast<OpenFile*>(irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&file->collection->lock, &irql);
    // takeWaitingLocked leaves IRPs that are already being cancelled in the list, so this erase
    // and this completion are the only ones for this IRP.
    std::erase(file->waiting, irp);
    KeReleaseSpinLock(&file->collection->lock, irql);
    completeWith(irp, STATUS_CANCELLED);
}

// Takes the waiting reads of `file` whose cancellation has not begun (those
// stay for their cancel routine); under the collection's lock.
void takeWaitingLocked(OpenFile& file, std::vector<PIRP>& out, size_t limit = SIZE_MAX) {
    for (auto it = file.waiting.begin(); it != file.waiting.end() && out.size() < limit;) {
        // A nullptr return means the cancel routine has already been claimed. That IRP stays
        // queued for cancelRead to remove and complete.
        if (IoSetCancelRoutine(*it, nullptr) == nullptr) {
            ++it;
            continue;
        }
        out.push_back(*it);
        it = file.waiting.erase(it);
    }
}

void deliver(Collection& collection, std::span<const UCHAR> report) {
    std::vector<std::pair<PIRP, ULONG>> done;
    KIRQL irql;
    KeAcquireSpinLock(&collection.lock, &irql);
    if (!collection.gone) {
        for (OpenFile* file : collection.files) {
            // The oldest report is dropped when the ring is full. For example, with capacity 2 and
            // two reports queued, the first is lost.
            if (file->ring.size() >= file->capacity) file->ring.pop_front();
            file->ring.emplace_back(report.begin(), report.end());
            std::vector<PIRP> reads;
            // A new report completes at most one waiting read per file, though fillReadLocked may
            // take several queued reports into it.
            takeWaitingLocked(*file, reads, 1);
            for (PIRP irp : reads) done.emplace_back(irp, fillReadLocked(*file, irp));
        }
    }
    KeReleaseSpinLock(&collection.lock, irql);
    // IRPs are completed only after the spin lock is released.
    for (auto [irp, length] : done) completeWith(irp, STATUS_SUCCESS, length);
}

void Fdo::inputReport(std::span<const UCHAR> report) {
    if (report.empty()) return;
    // The first byte picks the collection. Reports that map to no collection are dropped.
    const TopLevelCollection* tlc = descriptor.collectionForReport(report[0]);
    if (tlc == nullptr) return;
    // Pointer subtraction gives the collection's index, which matches fdo.collections by
    // construction.
    Collection* collection = collections[size_t(tlc - descriptor.collections.data())];
    // The report's own length, then padded to the collection's input
    // report length, as applications read every report.
    const size_t expected = tlc->input.lengthOf(descriptor.usesReportIds ? report[0] : 0);
    // A length of 0 means the collection has no input report with this ID, so the report is
    // dropped.
    if (expected == 0) return;
    std::vector<UCHAR> shaped;
    if (descriptor.usesReportIds) {
        // Short reports are dropped. Longer ones lose their trailing bytes.
        if (report.size() < expected) return;
        shaped.assign(report.begin(), report.begin() + ptrdiff_t(expected));
    } else {
        if (report.size() < expected - 1) return;
        shaped.push_back(0);
        shaped.insert(shaped.end(), report.begin(), report.begin() + ptrdiff_t(expected - 1));
    }
    // The report is padded with zeros up to the collection's longest input report, so every ring
    // entry has one size.
    shaped.resize(tlc->input.byteLength(), 0);
    deliver(*collection, shaped);
}

// Fails every waiting read (the collection is going away).
void failWaitingReads(Collection& collection, NTSTATUS status) {
    std::vector<PIRP> reads;
    KIRQL irql;
    KeAcquireSpinLock(&collection.lock, &irql);
    // Once gone is set, deliver stops queuing, creates fail and reads fail. A later START clears
    // it.
    collection.gone = true;
    for (OpenFile* file : collection.files) takeWaitingLocked(*file, reads);
    KeReleaseSpinLock(&collection.lock, irql);
    for (PIRP irp : reads) completeWith(irp, status);
}

// ---- Collection devices: files, reads and control codes -------------------------

NTSTATUS collectionCreate(Collection& collection, PIRP irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (fileObject == nullptr) return completeWith(irp, STATUS_INVALID_PARAMETER);
    // The file is allocated before the spin lock is taken, and is freed again if the collection is
    // gone.
    auto* file = new OpenFile;
    file->collection = &collection;
    KIRQL irql;
    KeAcquireSpinLock(&collection.lock, &irql);
    const bool gone = collection.gone;
    // The gone test and the insertion happen under one lock hold, so no file is added after
    // failWaitingReads has run.
    if (!gone) collection.files.push_back(file);
    KeReleaseSpinLock(&collection.lock, irql);
    if (gone) {
        delete file;
        return completeWith(irp, STATUS_DELETE_PENDING);
    }
    // fileOf finds the open file through FsContext for every later request on this handle.
    fileObject->FsContext = file;
    return completeWith(irp, STATUS_SUCCESS);
}

OpenFile* fileOf(PIRP irp) {
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Returns nullptr when there is no file object or after close has cleared FsContext.
    return fileObject != nullptr ? static_cast<OpenFile*>(fileObject->FsContext) : nullptr;
}

NTSTATUS collectionCleanup(Collection& collection, PIRP irp) {
    if (OpenFile* file = fileOf(irp)) {
        std::vector<PIRP> reads;
        KIRQL irql;
        KeAcquireSpinLock(&collection.lock, &irql);
        // Pending reads of this handle are cancelled. Its ring stays until close.
        takeWaitingLocked(*file, reads);
        KeReleaseSpinLock(&collection.lock, irql);
        for (PIRP read : reads) completeWith(read, STATUS_CANCELLED);
    }
    return completeWith(irp, STATUS_SUCCESS);
}

NTSTATUS collectionClose(Collection& collection, PIRP irp) {
    if (OpenFile* file = fileOf(irp)) {
        KIRQL irql;
        KeAcquireSpinLock(&collection.lock, &irql);
        // The file is removed from the list under the lock before it is freed, so deliver never
        // touches a freed file.
        std::erase(collection.files, file);
        KeReleaseSpinLock(&collection.lock, irql);
        IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = nullptr;
        delete file;
    }
    return completeWith(irp, STATUS_SUCCESS);
}

NTSTATUS collectionRead(Collection& collection, PIRP irp) {
    OpenFile* file = fileOf(irp);
    if (file == nullptr) return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // A read must hold at least one full input report. A length of 0 means the collection has no
    // input reports, so it is refused.
    if (length < collection.tlc.input.byteLength() || collection.tlc.input.byteLength() == 0) {
        return completeWith(irp, STATUS_INVALID_BUFFER_SIZE);
    }
    KIRQL irql;
    KeAcquireSpinLock(&collection.lock, &irql);
    if (collection.gone) {
        KeReleaseSpinLock(&collection.lock, irql);
        return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    // Queued reports complete the read at once, without pending it.
    if (!file->ring.empty()) {
        const ULONG written = fillReadLocked(*file, irp);
        KeReleaseSpinLock(&collection.lock, irql);
        return completeWith(irp, STATUS_SUCCESS, written);
    }
    // cancelRead finds the file through this slot.
    irp->Tail.Overlay.DriverContext[0] = file;
    IoSetCancelRoutine(irp, &cancelRead);
    // When cancellation began before the routine was set and this call reclaims it, the IRP
    // completes here. When cancelRead has already claimed it, the IRP is still queued below, and
    // cancelRead removes it once this lock is released.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&collection.lock, irql);
        return completeWith(irp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(irp);
    file->waiting.push_back(irp);
    KeReleaseSpinLock(&collection.lock, irql);
    return STATUS_PENDING;
}

bool collectionGone(Collection& collection) {
    KIRQL irql;
    KeAcquireSpinLock(&collection.lock, &irql);
    const bool gone = collection.gone;
    KeReleaseSpinLock(&collection.lock, irql);
    return gone;
}

// The data buffer of a direct-I/O control code (the output buffer's MDL).
std::span<UCHAR> directBuffer(PIRP irp) {
    // Direct-I/O control codes carry their data buffer in the output buffer's MDL.
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (irp->MdlAddress == nullptr || length == 0) return {};
    auto* bytes = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
    if (bytes == nullptr) return {};
    // The span is no longer than both the stated length and the MDL's byte count. No MDL, zero
    // length or a failed mapping give an empty span, which wireReport refuses.
    return {bytes, std::min(length, MmGetMdlByteCount(irp->MdlAddress))};
}

// A report the application hands over or asks for: byte 0 is its ID (0 when
// the device uses none); on the device's wire the ID byte is left out then.
struct WireReport {
    UCHAR id;
    // This span points into the caller's buffer, so bytes the miniport writes land where the
    // application reads them.
    std::span<UCHAR> wire;
};
// The buffer must hold the collection's longest report of the type; the
// device gets the report of that ID at its own length.
std::optional<WireReport> wireReport(const Fdo& fdo, const Collection& collection, std::span<UCHAR> buffer,
                                     const ReportFields& fields) {
    // The buffer must hold the longest report of this type in the collection, whichever ID it
    // names.
    if (buffer.empty() || fields.byteLength() == 0 || buffer.size() < fields.byteLength()) return std::nullopt;
    const UCHAR id = buffer[0];
    // lengthOf gives the length of the report with this ID, and 0 means there is none. For
    // example, without IDs and a length of 9, the device gets buffer bytes 1 to 8.
    const USHORT length = fields.lengthOf(id);
    if (length == 0) return std::nullopt;
    if (fdo.descriptor.usesReportIds) {
        // With report IDs, the ID must belong to this collection and the device gets the ID byte
        // as well.
        if (!collection.tlc.ownsReport(id)) return std::nullopt;
        return WireReport{id, buffer.first(length)};
    }
    return WireReport{0, buffer.subspan(1, length - 1)};
}

NTSTATUS getReport(Fdo& fdo, Collection& collection, PIRP irp, ReportType type, const ReportFields& fields) {
    auto report = wireReport(fdo, collection, directBuffer(irp), fields);
    if (!report) return completeWith(irp, STATUS_INVALID_PARAMETER);
    ULONG got = 0;
    NTSTATUS status = fdo.miniport->getReport(type, report->id, report->wire, got);
    if (!NT_SUCCESS(status)) return completeWith(irp, status);
    // Without report IDs, the count includes byte 0 of the application's buffer: 8 bytes from the
    // device give an Information of 9.
    return completeWith(irp, status, fdo.descriptor.usesReportIds ? got : got + 1);
}

NTSTATUS setReport(Fdo& fdo, Collection& collection, PIRP irp, ReportType type, const ReportFields& fields) {
    auto report = wireReport(fdo, collection, directBuffer(irp), fields);
    if (!report) return completeWith(irp, STATUS_INVALID_PARAMETER);
    // Output reports go through writeOutput; feature reports go through setReport.
    NTSTATUS status = type == ReportType::Output ? fdo.miniport->writeOutput(report->id, report->wire)
                                                 : fdo.miniport->setReport(type, report->id, report->wire);
    // On success, Information is the collection's longest report length for the type, not the
    // length of the report sent.
    return completeWith(irp, status, NT_SUCCESS(status) ? fields.byteLength() : 0);
}

NTSTATUS getString(Fdo& fdo, PIRP irp, StringKind kind) {
    std::span<UCHAR> out = directBuffer(irp);
    // There must be room for at least the terminator.
    if (out.size() < sizeof(WCHAR)) return completeWith(irp, STATUS_INVALID_BUFFER_SIZE);
    std::u16string text;
    NTSTATUS status = fdo.miniport->getString(kind, text);
    if (!NT_SUCCESS(status)) return completeWith(irp, status);
    // The text and its terminator as far as they fit.
    text.push_back(0);
    // As many units as fit are copied. For example, a 10-byte buffer takes 5 units, and "Pad" plus
    // its NUL needs 4, so 8 bytes are copied. A text that is cut short has no terminator.
    const size_t bytes = std::min(out.size() / sizeof(WCHAR), text.size()) * sizeof(WCHAR);
    std::memcpy(out.data(), text.data(), bytes);
    return completeWith(irp, STATUS_SUCCESS, bytes);
}

NTSTATUS bufferedUlong(PIRP irp, bool input, ULONG& value) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // The input and output data share SystemBuffer; the flag chooses which length is checked and
    // which way the copy goes.
    const ULONG have = input ? location->Parameters.DeviceIoControl.InputBufferLength
                             : location->Parameters.DeviceIoControl.OutputBufferLength;
    if (have < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    if (input) {
        std::memcpy(&value, irp->AssociatedIrp.SystemBuffer, sizeof value);
    } else {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS collectionControl(Collection& collection, PIRP irp) {
    Fdo& fdo = *collection.parent;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    // A collection that has been stopped or removed answers every control code with
    // DEVICE_NOT_CONNECTED.
    if (collectionGone(collection)) return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
    switch (code) {
        case IOCTL_HID_GET_COLLECTION_INFORMATION: {
            if (location->Parameters.DeviceIoControl.OutputBufferLength < sizeof(HID_COLLECTION_INFORMATION)) {
                return completeWith(irp, STATUS_BUFFER_TOO_SMALL);
            }
            HID_COLLECTION_INFORMATION info{};
            // Tells the caller how large a buffer IOCTL_HID_GET_COLLECTION_DESCRIPTOR needs.
            info.DescriptorSize = ULONG(collection.preparsed.size());
            info.VendorID = fdo.attributes.vendorId;
            info.ProductID = fdo.attributes.productId;
            info.VersionNumber = fdo.attributes.versionNumber;
            std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
            return completeWith(irp, STATUS_SUCCESS, sizeof info);
        }
        case IOCTL_HID_GET_COLLECTION_DESCRIPTOR: {
            // METHOD_NEITHER: the caller's own buffer.
            const ULONG length = location->Parameters.DeviceIoControl.OutputBufferLength;
            if (length < collection.preparsed.size()) return completeWith(irp, STATUS_INVALID_BUFFER_SIZE);
            PVOID user = irp->UserBuffer;
            const std::vector<UCHAR>& data = collection.preparsed;
            NTSTATUS status = STATUS_SUCCESS;
            if (irp->RequestorMode == UserMode) {
                // For a user-mode caller, the probe and copy run inside km::guarded, and its
                // status becomes the IRP's status.
                status = km::guarded([&] {
                    ProbeForWrite(user, data.size(), 1);
                    km::copyToUser(user, data.data(), data.size());
                });
            } else if (user != nullptr) {
                std::memcpy(user, data.data(), data.size());
            } else {
                status = STATUS_INVALID_USER_BUFFER;
            }
            return completeWith(irp, status, NT_SUCCESS(status) ? data.size() : 0);
        }
        case IOCTL_HID_GET_FEATURE:
            return getReport(fdo, collection, irp, ReportType::Feature, collection.tlc.feature);
        case IOCTL_HID_SET_FEATURE:
            return setReport(fdo, collection, irp, ReportType::Feature, collection.tlc.feature);
        case IOCTL_HID_GET_INPUT_REPORT:
            return getReport(fdo, collection, irp, ReportType::Input, collection.tlc.input);
        case IOCTL_HID_SET_OUTPUT_REPORT:
            return setReport(fdo, collection, irp, ReportType::Output, collection.tlc.output);
        case IOCTL_HID_GET_PRODUCT_STRING: return getString(fdo, irp, StringKind::Product);
        case IOCTL_HID_GET_MANUFACTURER_STRING: return getString(fdo, irp, StringKind::Manufacturer);
        case IOCTL_HID_GET_SERIALNUMBER_STRING: return getString(fdo, irp, StringKind::SerialNumber);
        case IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS:
        case IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS:
        // These three codes act on the calling handle's own ring, so they need its open file.
        case IOCTL_HID_FLUSH_QUEUE: {
            OpenFile* file = fileOf(irp);
            if (file == nullptr) return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
            ULONG value = 0;
            NTSTATUS status = STATUS_SUCCESS;
            if (code == IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS) {
                status = bufferedUlong(irp, true, value);
                // The count is checked against kMinInputBuffers and kMaxInputBuffers before the
                // lock is taken.
                if (NT_SUCCESS(status) && (value < kMinInputBuffers || value > kMaxInputBuffers)) {
                    status = STATUS_INVALID_PARAMETER;
                }
            }
            if (!NT_SUCCESS(status)) return completeWith(irp, status);
            KIRQL irql;
            KeAcquireSpinLock(&collection.lock, &irql);
            if (code == IOCTL_SET_NUM_DEVICE_INPUT_BUFFERS) {
                file->capacity = value;
                while (file->ring.size() > file->capacity) file->ring.pop_front();
            } else if (code == IOCTL_HID_FLUSH_QUEUE) {
                file->ring.clear();
            }
            // The capacity is read under the lock, for the GET reply.
            value = file->capacity;
            KeReleaseSpinLock(&collection.lock, irql);
            // SET and FLUSH return no data.
            if (code != IOCTL_GET_NUM_DEVICE_INPUT_BUFFERS) return completeWith(irp, STATUS_SUCCESS);
            status = bufferedUlong(irp, false, value);
            return completeWith(irp, status, NT_SUCCESS(status) ? sizeof value : 0);
        }
        default: return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS collectionWrite(Collection& collection, PIRP irp) {
    if (collectionGone(collection)) return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
    Fdo& fdo = *collection.parent;
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // Writes use buffered I/O (DO_BUFFERED_IO is set on each collection device), so the data is in
    // SystemBuffer.
    std::span<UCHAR> buffer(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), length);
    // Writes follow the same ID and length rules as IOCTL_HID_SET_OUTPUT_REPORT.
    auto report = wireReport(fdo, collection, buffer, collection.tlc.output);
    if (!report) return completeWith(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = fdo.miniport->writeOutput(report->id, report->wire);
    return completeWith(irp, status, NT_SUCCESS(status) ? collection.tlc.output.byteLength() : 0);
}

// ---- Collection devices: Plug and Play ------------------------------------------

std::string hex4(USHORT value) { return fmt::format("{:04X}", value); }

std::vector<std::u16string> hardwareIds(const Collection& collection) {
    const Fdo& fdo = *collection.parent;
    const std::string base = "HID\\VID_" + hex4(fdo.attributes.vendorId) + "&PID_" + hex4(fdo.attributes.productId);
    // The Col suffix appears only when the device has more than one collection. It counts from 1,
    // so index 0 gives "&Col01".
    const std::string col =
        fdo.collections.size() > 1 ? fmt::format("&Col{:02X}", collection.index + 1) : std::string();
    // For example, vendor 0x1234, product 0x5678, version 0x0100, index 1 of 2 gives
    // "HID\VID_1234&PID_5678&REV_0100&Col02" and then the same without REV. Entry 1 doubles as the
    // device ID.
    std::vector<std::string> ids = {base + "&REV_" + hex4(fdo.attributes.versionNumber) + col, base + col};
    // Usage page 1 with usage 4 or 5 also gets the game-controller ID.
    if (collection.tlc.usagePage == 0x01 && (collection.tlc.usage == 0x04 || collection.tlc.usage == 0x05)) {
        ids.push_back("HID_DEVICE_SYSTEM_GAME");
    }
    ids.push_back("HID_DEVICE_UP:" + hex4(collection.tlc.usagePage) + "_U:" + hex4(collection.tlc.usage));
    ids.push_back("HID_DEVICE");
    std::vector<std::u16string> out;
    for (const auto& id : ids) out.push_back(core::toUtf16(id));
    return out;
}

std::u16string description(const Collection& collection) {
    const USAGE page = collection.tlc.usagePage;
    if (page == 0x01 && (collection.tlc.usage == 0x04 || collection.tlc.usage == 0x05)) {
        return u"HID-compliant game controller";
    }
    // Usage pages 0xFF00 and above are vendor-defined.
    if (page >= 0xFF00) return u"HID-compliant vendor-defined device";
    return u"HID-compliant device";
}

NTSTATUS collectionPnp(Collection& collection, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // On success, Information carries the pool string, and ownership passes to the IRP's receiver.
    // A failed allocation answers INSUFFICIENT_RESOURCES.
    auto answer = [&](PVOID information) {
        if (information == nullptr) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(information));
    };
    switch (location->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            std::vector<std::u16string> ids = hardwareIds(collection);
            switch (location->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: return answer(poolString(ids[1]));
                case BusQueryHardwareIDs: return answer(poolString(core::buildMultiSz(ids)));
                case BusQueryInstanceID:
                    // The index as four hex digits: index 1 gives "0001".
                    return answer(poolString(core::toUtf16(fmt::format("{:04X}", collection.index))));
                // Unhandled ID types complete with the status and Information already in the IRP.
                default: return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
            }
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
                return answer(poolString(description(collection)));
            }
            return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES capabilities = location->Parameters.DeviceCapabilities.Capabilities;
            capabilities->RawDeviceOK = 1;
            capabilities->SurpriseRemovalOK = 1;
            capabilities->UniqueID = 0;
            capabilities->Address = collection.index;
            return completeWith(irp, STATUS_SUCCESS);
        }
        case IRP_MN_START_DEVICE: {
            KIRQL irql;
            KeAcquireSpinLock(&collection.lock, &irql);
            // Clearing gone lets files be opened and reads queued again after a stop.
            collection.gone = false;
            KeReleaseSpinLock(&collection.lock, irql);
            NTSTATUS status = STATUS_SUCCESS;
            // The interface is registered only once. Later starts just enable it again.
            if (collection.link.Buffer == nullptr) {
                status = IoRegisterDeviceInterface(collection.pdo, &kInterfaceGuid, nullptr, &collection.link);
            }
            if (NT_SUCCESS(status)) {
                status = IoSetDeviceInterfaceState(&collection.link, TRUE);
                collection.interfaceEnabled = NT_SUCCESS(status);
            }
            return completeWith(irp, status);
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // The interface is disabled only when it is enabled, so repeated stop and remove
            // requests do nothing more.
            if (collection.interfaceEnabled) {
                IoSetDeviceInterfaceState(&collection.link, FALSE);
                collection.interfaceEnabled = false;
            }
            // Also marks the collection gone. The device object itself stays until the parent FDO
            // is removed.
            failWaitingReads(collection, STATUS_DEVICE_NOT_CONNECTED);
            return completeWith(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE: return completeWith(irp, STATUS_SUCCESS);
        default: return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// ---- The function device ---------------------------------------------------------

void deleteCollection(Collection* collection) {
    RtlFreeUnicodeString(&collection->link);
    // The device object is saved first, because the collection holding it is freed before the
    // device is deleted.
    PDEVICE_OBJECT pdo = collection->pdo;
    delete collection;
    IoDeleteDevice(pdo);
}

NTSTATUS createCollections(Fdo& fdo) {
    for (size_t i = 0; i < fdo.descriptor.collections.size(); ++i) {
        PDEVICE_OBJECT pdo = nullptr;
        NTSTATUS status = IoCreateDevice(fdo.self->DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
        if (!NT_SUCCESS(status)) return status;
        auto* collection = new Collection;
        collection->parent = &fdo;
        collection->pdo = pdo;
        collection->index = ULONG(i);
        collection->tlc = fdo.descriptor.collections[i];
        // Built from this device's own copy of the collection.
        collection->preparsed = buildPreparsedData(collection->tlc);
        KeInitializeSpinLock(&collection->lock);
        *extensionOf(pdo) = Extension{Kind::Collection, nullptr, collection};
        // Buffered I/O puts read and write data in SystemBuffer, where collectionRead and
        // collectionWrite look for it.
        pdo->Flags |= DO_BUFFERED_IO;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        fdo.collections.push_back(collection);
    }
    return STATUS_SUCCESS;
}

NTSTATUS startFdo(Fdo& fdo) {
    std::vector<UCHAR> bytes;
    DeviceAttributes attributes;
    // The miniport is started on every START, and reports the attributes and descriptor bytes.
    NTSTATUS status = fdo.miniport->start(attributes, bytes);
    if (!NT_SUCCESS(status)) return status;
    // The descriptor is parsed and the children are created only on the first start. A restart
    // keeps the existing collections and ignores the new bytes and attributes.
    if (fdo.collections.empty()) {
        ParseResult parsed = parseReportDescriptor(bytes);
        if (!parsed.descriptor) {
            FSIM_TRACE(core::trace::TRACE_LEVEL_ERROR, 0xFFFFFFFF, "hidclass", "report descriptor refused: {}",
                       parsed.error);
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        fdo.attributes = attributes;
        fdo.descriptor = std::move(*parsed.descriptor);
        if (status = createCollections(fdo); !NT_SUCCESS(status)) return status;
    }
    status = fdo.miniport->startReading(fdo);
    // reading is true only if the miniport accepted; stopReading relies on it.
    fdo.reading = NT_SUCCESS(status);
    return status;
}

void stopReading(Fdo& fdo) {
    // Stops at most once, so a surprise removal followed by a removal calls the miniport only
    // once.
    if (!fdo.reading) return;
    fdo.reading = false;
    fdo.miniport->stopReading();
}

NTSTATUS fdoPnp(Fdo& fdo, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The lower stack must finish starting before the miniport is started on it.
            NTSTATUS status = forwardAndWait(fdo, irp);
            if (NT_SUCCESS(status)) status = startFdo(fdo);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Only bus relations are answered here; other relation types pass down unchanged.
            if (location->Parameters.QueryDeviceRelations.Type != BusRelations) return passDown(fdo, irp);
            const auto count = ULONG(fdo.collections.size());
            auto* relations =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, deviceRelationsSize(count), kTag));
            if (relations == nullptr) return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = count;
            for (ULONG i = 0; i < count; ++i) {
                // Each child gets a reference for the relations list, as the receiver of device
                // relations expects.
                ObReferenceObject(fdo.collections[i]->pdo);
                relations->Objects[i] = fdo.collections[i]->pdo;
            }
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(fdo, irp);
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
            // Reading is stopped before the request goes down to the transport.
            stopReading(fdo);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(fdo, irp);
        case IRP_MN_REMOVE_DEVICE: {
            stopReading(fdo);
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = fdo.lower;
            // The FDO is detached before the removal goes down. The lower device pointer is saved
            // first, because fdo is freed below.
            IoDetachDevice(lower);
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(lower, irp);
            // The collections' own removals came first (children before
            // their parent); their devices go with the parent's.
            for (Collection* collection : fdo.collections) deleteCollection(collection);
            PDEVICE_OBJECT self = fdo.self;
            // The Fdo is freed before its device object. `self` was saved because `fdo` is gone
            // after this line.
            delete &fdo;
            IoDeleteDevice(self);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return passDown(fdo, irp);
        default: return passDown(fdo, irp);
    }
}

// ---- Dispatch ---------------------------------------------------------------------

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* extension = extensionOf(device);
    return extension->kind == Kind::Fdo ? fdoPnp(*extension->fdo, irp) : collectionPnp(*extension->collection, irp);
}

// A device leaving D0 has its interrupt reads ended first (the transport
// cancels what it holds), and read again once it is back in D0.
NTSTATUS fdoPower(Fdo& fdo, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction != IRP_MN_SET_POWER || location->Parameters.Power.Type != DevicePowerState) {
        return passDown(fdo, irp);
    }
    if (location->Parameters.Power.State.DeviceState != PowerDeviceD0) {
        // Only a device that was reading is marked, so D0 never starts reads that were not
        // running.
        if (fdo.reading) {
            stopReading(fdo);
            fdo.readAgainAtD0 = true;
        }
        return passDown(fdo, irp);
    }
    // The device must reach D0 below before reads start again.
    NTSTATUS status = forwardAndWait(fdo, irp);
    if (NT_SUCCESS(status) && fdo.readAgainAtD0) {
        fdo.readAgainAtD0 = false;
        fdo.reading = NT_SUCCESS(fdo.miniport->startReading(fdo));
    }
    // forwardAndWait kept the IRP, so it is completed here.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    Extension* extension = extensionOf(device);
    if (extension->kind == Kind::Fdo) return fdoPower(*extension->fdo, irp);
    // Collection devices accept every power request without further action.
    return completeWith(irp, STATUS_SUCCESS);
}

template <NTSTATUS (*Handler)(Collection&, PIRP)>
NTSTATUS collectionOnly(PDEVICE_OBJECT device, PIRP irp) {
    Extension* extension = extensionOf(device);
    // The function device gets INVALID_DEVICE_REQUEST for create, cleanup, close, read, write and
    // control codes.
    if (extension->kind != Kind::Collection) return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    return Handler(*extension->collection, irp);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    MiniportFactory factory = nullptr;
    {
        std::lock_guard lk(gFactoriesMutex);
        // The factory is looked up under the mutex, and called after the mutex is released.
        auto it = gFactories.find(driver);
        if (it != gFactories.end()) factory = it->second;
    }
    // A driver that never registered gets no device.
    if (factory == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* fdo = new Fdo;
    fdo->self = device;
    fdo->pdo = pdo;
    // The miniport's factory receives the new device and the device it sits on.
    fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
    fdo->miniport = factory(device, fdo->lower);
    *extensionOf(device) = Extension{Kind::Fdo, fdo, nullptr};
    // The extension is filled in before initialisation is cleared, so no IRP sees an empty
    // extension.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT driver) {
    std::lock_guard lk(gFactoriesMutex);
    // Unloading forgets the driver's factory.
    gFactories.erase(driver);
}

}  // namespace

NTSTATUS registerMinidriver(PDRIVER_OBJECT driver, MiniportFactory factory) {
    if (driver == nullptr || factory == nullptr) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard lk(gFactoriesMutex);
        // Registering again for the same driver replaces its factory.
        gFactories[driver] = factory;
    }
    // Every major function this file handles is routed to it. The create, cleanup, close, read,
    // write and control paths accept only collection devices.
    driver->DriverExtension->AddDevice = &addDevice;
    driver->DriverUnload = &unload;
    driver->MajorFunction[IRP_MJ_PNP] = &dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &dispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = &collectionOnly<collectionCreate>;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &collectionOnly<collectionCleanup>;
    driver->MajorFunction[IRP_MJ_CLOSE] = &collectionOnly<collectionClose>;
    driver->MajorFunction[IRP_MJ_READ] = &collectionOnly<collectionRead>;
    driver->MajorFunction[IRP_MJ_WRITE] = &collectionOnly<collectionWrite>;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &collectionOnly<collectionControl>;
    return STATUS_SUCCESS;
}

}  // namespace hid
