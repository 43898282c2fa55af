// The bulk device's context: the USB target and its pipes, the pending
// application reads, the bulk buffers with their stopping flag and
// reference count, the answer buffer and the capture lists, the continuous
// reader and the statistics block. Zeroed by the framework when the device
// is created; what needs initialising is initialised by InitializeFdoData.
#pragma once

#include "driverutils/capability_records.h"
#include "kx7bulk/commands/command_capabilities.h"
#include "kx7bulk/device/driver_parameters.h"
#include "kx7bulk/support/intrusive_list.h"
#include "kx7bulk/notifications/companion_state.h"
#include "kx7bulk/reader/reader_configuration.h"
#include "kx7bulk/reader/reader_state.h"
#include "kx7bulk/sector/sector_storage.h"
#include "kx7bulk/device/statistics_block.h"
#include "kx7bulk/transport/transport_capabilities.h"
#include "platform/kernel/event.h"
#include "platform/kernel/lookaside.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/spinlock.h"
#include "platform/wdf/collection.h"
#include "platform/wdf/device.h"
#include "platform/wdf/queue.h"
#include "platform/wdf/spin_lock.h"
#include "platform/wdf/usb_device.h"
#include "platform/wdf/usb_interface.h"
#include "platform/wdf/usb_pipe.h"

namespace kx7bulk {

// One capture buffer: a bulk buffer on the capture free or filled list.
struct CAPTURE_NODE {
    ListLink link;
    PUCHAR buffer;
    ULONG bufferLength;
    ULONG receivedCount;
};

struct CAPTURE_LIST {
    KSPIN_LOCK lock;  // in-stack queued
    ListLink head;
    volatile LONG count;
};

inline constexpr ULONG kCaptureBuffers = 8200;

// The versions of one processor as the capability record keeps them; only
// entries whose valid flags are set are refreshed.
struct MCU_VERSION_ENTRY {
    BOOLEAN bootloaderValid;
    ULONG bootloaderVersion;
    BOOLEAN firmwareValid;
    ULONG firmwareVersion;
};
inline constexpr ULONG kMcuEntries = 10;

// The versions read at start: the device's, and with extra processors one
// entry per processor (entry 0: the main one).
struct DEVICE_VERSIONS {
    ULONG bootloaderVersion;
    ULONG firmwareVersion;
    MCU_VERSION_ENTRY mcu[kMcuEntries];
};

// The device's life flags, changed atomically.
enum FDO_FLAG : LONG {
    FDO_FLAG_DEVICE_REACHABLE = 0x1,   // the USB target is configured and answers
    FDO_FLAG_HARDWARE_PREPARED = 0x2,  // the last prepare-hardware succeeded
    FDO_FLAG_IO_ACCEPTED = 0x4,        // under ioAcceptLock: callers may start I/O
    FDO_FLAG_FLUSH_REQUESTED = 0x8,    // self-managed I/O flushed; cleared when the device starts again
};

using PFN_FILE_SECTOR_REQUESTS_CANCEL = void (*)(WDFDEVICE device, WDFFILEOBJECT file);

struct FDO_DATA {
    ULONG productCode;
    READER_CONFIGURATION readerConfiguration;

    // The capability records, rebuilt at every prepare-hardware (the
    // sub-records they reference are in pool).
    BASIC_DEVICE_CAPS caps;
    DRIVER_PARAMETERS parameters;

    // Life state: FDO_FLAG_* bits; the hardware mutex serialises prepare,
    // release and file creation; I/O started while FDO_FLAG_IO_ACCEPTED is
    // set counts itself in ioInProgress and release waits for it to drain.
    volatile LONG flags;
    KMUTEX hardwareMutex;
    KSPIN_LOCK ioAcceptLock;
    volatile LONG ioInProgress;
    volatile LONG openFiles;

    WDFDEVICE device;
    WDFUSBDEVICE usbDevice;
    WDFIOTARGET usbIoTarget;
    PDEVICE_OBJECT wdmDevice;
    PDEVICE_OBJECT lowerDevice;

    WDFUSBINTERFACE selectedInterface;
    WDFUSBPIPE bulkInPipe;
    USBD_PIPE_HANDLE bulkInHandle;
    ULONG bulkInMaxPacket;
    WDFUSBPIPE bulkOutPipe;
    USBD_PIPE_HANDLE bulkOutHandle;
    ULONG bulkOutMaxPacket;
    // Set once a configuration is selected: until the device's start
    // sequence exists, this is what "the device has been started" means.
    volatile LONG usbConfigured;

    // Application reads waiting for the next packet, and the file objects
    // that may have one there.
    WDFQUEUE pendingReadQueue;
    WDFCOLLECTION pendingReadFiles;
    WDFSPINLOCK pendingReadFilesLock;

    // Bulk buffers: taken only while the stopping flag is clear; each
    // buffer out holds one reference. Flag and count share one spin lock.
    NPAGED_LOOKASIDE_LIST bulkPool;
    volatile LONG bulkPoolReady;
    ULONG bulkBufferSize;
    KSPIN_LOCK bulkLock;
    LONG bulkReferences;
    // The release gave up waiting for buffers still out: the last one to
    // come back deletes the pool. Under bulkLock.
    BOOLEAN bulkPoolRetiring;
    BOOLEAN stopping;

    // The answer to a bulk command: the reader fills it while a sender
    // expects one.
    volatile LONG answerExpected;
    PUCHAR answerBuffer;
    ULONG answerReceived;
    KSPIN_LOCK answerLock;  // in-stack queued
    KEVENT answerEvent;     // auto-reset
    // Set by an accepted enter-bootloader, cleared by every sent exit.
    volatile LONG inBootloader;

    // Captured streamed packets.
    NPAGED_LOOKASIDE_LIST captureNodePool;
    volatile LONG captureNodePoolReady;
    CAPTURE_LIST captureFree;
    CAPTURE_LIST captureFilled;
    KSPIN_LOCK captureStateLock;  // in-stack queued
    volatile LONG captureOn;
    volatile LONG captureExpected[2];  // expected first bytes; 0: none
    KEVENT captureEvent;               // auto-reset
    // Keeps the users of the capture one at a time. Recursive: an update
    // reads memory while it holds it.
    KMUTEX streamMutex;

    // The command transport: the product's channels, the unlock handshake
    // and the bulk mode.
    TRANSPORT_CAPABILITIES capabilities;
    BOOLEAN handshakeEnabled;      // "NoUpdateHandshake" can switch it off
    volatile LONG unlockReceived;  // set once, never cleared
    volatile LONG bulkMode;        // the last known mode, 0 or 1
    KMUTEX modeMutex;              // recursive, as the stream mutex
    volatile LONG firmwareOperations;  // raised while an update, erase or image read runs
    // The display module: the module mutex keeps connections one at a time;
    // the operation mutex is held across each whole module operation
    // (detection, a store control code, the link stress, the module update)
    // so that none disconnects the module in the middle of another. Both
    // are recursive for their owner.
    KMUTEX moduleMutex;
    KMUTEX moduleOperationMutex;
    volatile LONG successfulUpdates;

    // The bootloader and device-information commands.
    COMMAND_CAPABILITIES commands;
    USHORT bcdDevice;          // from the device descriptor
    USHORT bootloaderVersion;  // as read at start: serial reads need a recent one
    DEVICE_VERSIONS versions;
    USHORT bootloaderPid;      // reported by the bootloader, where it does
    ULONG dfuRomIds;           // the DFU companion's vendor ID | product ID << 16
    KMUTEX simEepromMutex;
    // Processor selection, under its mutex: the processor selected, the one
    // before it and how many users hold the selection.
    KMUTEX selectionMutex;
    UCHAR currentProcessor;
    UCHAR previousProcessor;
    LONG selectionReferences;

    CONTINUOUS_READER reader;

    KSPIN_LOCK statisticsLock;
    STATISTICS_BLOCK statistics;
    // "LoadAndStoreStatsFromRegistry", read at every prepare-hardware: the
    // block is loaded from and stored to the device key's "DeviceStats".
    ULONG loadAndStoreStats;

    // What prepare-hardware reads of the device: its descriptors (the
    // configuration descriptor in a memory object of the device, tag
    // "bulk"), its strings (language 0x0409, NUL-terminated) and the serial
    // the serial-number string names.
    USB_DEVICE_DESCRIPTOR deviceDescriptor;
    WDFMEMORY configurationMemory;
    WCHAR manufacturerString[128];
    WCHAR productString[128];
    WCHAR serialString[128];
    ULONG64 descriptorSerial;
    BOOLEAN qualifierReadComplete;  // bcdUSB 2.0 devices: the 10-byte qualifier came whole
    BOOLEAN highSpeed;              // as the host controller reports it

    // The instance string (pool, tag "iinf") and its buffer size.
    PWSTR instanceString;
    ULONG instanceStringBytes;

    // The serial number read at start: 32 bits, or for serialNumberBytes 5
    // to 8 the bytes as the device sent them.
    ULONG serialNumber;
    UCHAR serialNumberBytes[8];
    // The companion's vendor ID (low half) and product ID, and the
    // manufacturing serial the companion driver reports (all ones: none).
    ULONG companionId;
    ULONG64 manufacturingSerial;
    // The callback objects, this driver's registration and the query-repeat
    // thread (notifications/).
    COMPANION_NOTIFICATIONS notifications;

    // DEVICE_CAPS2, for the products marked for it at add. Filled by the
    // start before applications can read it; from then on the serial stored
    // into it and every copy of it for an application take its lock.
    BOOLEAN deviceCaps2Marked;
    DEVICE_CAPS2 deviceCaps2;
    KSPIN_LOCK deviceCaps2Lock;

    // The second device interface (codes 25 and 31, and a DFU ROM
    // companion): its GUID, its symbolic link while registered, and whether
    // it is enabled (interlocked: surprise removal tests it too).
    BOOLEAN hasSecondInterface;
    GUID secondInterfaceGuid;
    UNICODE_STRING secondInterfaceLink;
    volatile LONG secondInterfaceEnabled;

    // The queues and collections of the control interface, the
    // notifications and the sector storage (children of the device).
    WDFQUEUE defaultQueue;
    WDFQUEUE sequentialQueue;
    WDFQUEUE notificationQueue;
    WDFQUEUE sectorWriteQueue;
    WDFQUEUE sectorReadQueue;
    WDFCOLLECTION notificationFiles;
    KSPIN_LOCK notificationFilesLock;  // in-stack queued

    // Cancels the sector requests one file object has queued; installed by
    // the sector storage when the product has it, called at file cleanup.
    PFN_FILE_SECTOR_REQUESTS_CANCEL cancelFileSectorRequests;
    // The sector storage's worker, requests and counters (sector/).
    sector::SECTOR_STORAGE sectorStorage;

    // Raised when the device stops (self-managed I/O suspend, surprise
    // removal) and cleared when it restarts: loops that pause between
    // requests wait on it so that a stop ends them at once.
    KEVENT stopSignal;  // notification
    // The opaque number applications receive in place of a kernel address;
    // given on first request and kept for the device object's life.
    volatile LONG64 applicationToken;

    // The reader's status at the last D0 exit: a failure makes the next D0
    // entry stop it before starting it.
    NTSTATUS lastD0ExitStatus;
};
using PFDO_DATA = FDO_DATA*;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FDO_DATA, FdoGetData)

// Initialises the locks, lists, events and the reader's order state of a
// freshly created device's context, and clears the stopping flag.
void InitializeFdoData(WDFDEVICE device, const READER_CONFIGURATION& configuration);

}  // namespace kx7bulk
