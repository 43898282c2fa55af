/*
 * Runs a fixed sequence of checks against one seeded simulated machine and reports each as an ok
 * or FAIL line through Check, whose flag turns false on the first failure and stays false. The
 * sequence covers threads signalling events over virtual time, a periodic timer with a deferred
 * routine, the work queue, the registry, the event log, the sandboxed file store and a generic
 * bulk device driven by exerciseUsbDevice. The registry is loaded from the state file before any
 * check and saved after all of them, so values such as the run counter carry over between runs. A
 * MachineFailure thrown anywhere ends the sequence as one failed check and skips the save.
 */
#include "tools/lab/self_check.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/event_log.h"
#include "platform/kernel/files.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/work_queue.h"
#include "devices/generic_bulk_device.h"
#include "platform/machine/machine.h"
#include "platform/usb/urb_sender.h"
#include "platform/usb/usb_bus.h"

namespace lab {
namespace {

// Kernel timeouts count in 100 ns units, and a negative value means relative to now, so 1 s
// becomes -10,000,000; any remainder below 100 ns is dropped by the integer division.
LARGE_INTEGER relative(std::chrono::nanoseconds duration) {
    LARGE_INTEGER value;
    value.QuadPart = -duration.count() / 100;
    return value;
}

// allPassed only ever goes from true to false, so one failed report marks the whole run as failed
// whatever follows.
struct Check {
    std::ostream& out;
    bool allPassed = true;
    void report(bool passed, const std::string& what) {
        out << (passed ? "  ok    " : "  FAIL  ") << what << "\n";
        allPassed = allPassed && passed;
    }
};

// A generic device on root port 1, talked to as a kernel caller would: its
// device descriptor, a configuration, a bulk transfer each way. True when
// every step did what it should.
bool exerciseUsbDevice(sim::Machine& machine, std::string& detail) {
    auto model = std::make_shared<devices::GenericBulkDevice>();
    auto port = machine.usb().plug(model, 1);
    // settle lets the bus finish with the plugged model before its PDO is read. Each later step is
    // joined with &&, so once good is false the remaining submissions are skipped.
    machine.settle();
    PDEVICE_OBJECT pdo = port->pdo();
    bool good = pdo != nullptr;

    USB_DEVICE_DESCRIPTOR descriptor{};
    URB urb{};
    urb.UrbControlDescriptorRequest.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    urb.UrbControlDescriptorRequest.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.UrbControlDescriptorRequest.TransferBuffer = &descriptor;
    urb.UrbControlDescriptorRequest.TransferBufferLength = sizeof(descriptor);
    urb.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    // The vendor ID must match the model's own descriptor, which shows the bytes came from the
    // device and not from the zeroed buffer.
    good = good && NT_SUCCESS(usb::submitUrbAndWait(pdo, &urb)) &&
           descriptor.idVendor == model->deviceDescriptor().idVendor;

    std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
    good = good && NT_SUCCESS(usb::selectFirstInterface(pdo, model->configurationDescriptor(), pipes));
    // operator[] inserts a null handle for an endpoint the selection did not report, which the
    // next line then counts as a failure.
    USBD_PIPE_HANDLE bulkIn = pipes[devices::GenericBulkDevice::kBulkIn];
    USBD_PIPE_HANDLE bulkOut = pipes[devices::GenericBulkDevice::kBulkOut];
    good = good && bulkIn != nullptr && bulkOut != nullptr;

    auto transfer = [&](USBD_PIPE_HANDLE pipe, bool in, std::vector<UCHAR>& data) {
        URB bulk{};
        auto& request = bulk.UrbBulkOrInterruptTransfer;
        request.Hdr.Length = sizeof(request);
        request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        request.PipeHandle = pipe;
        // Only the IN direction sets short-transfer-OK, so a device answering with fewer bytes
        // than the buffer holds still succeeds.
        request.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
        request.TransferBuffer = data.data();
        request.TransferBufferLength = ULONG(data.size());
        NTSTATUS status = usb::submitUrbAndWait(pdo, &bulk);
        // The request carries back the byte count actually moved, so the 512-byte IN buffer
        // shrinks to 3 after the device returns "lab", which the comparison below relies on.
        data.resize(request.TransferBufferLength);
        return NT_SUCCESS(status);
    };
    std::vector<UCHAR> out = {'f', 's', 'i', 'm'};
    // Beyond the submit status, the model must hold exactly one entry for the OUT endpoint after
    // the single four-byte write.
    good = good && transfer(bulkOut, false, out) && model->outData(devices::GenericBulkDevice::kBulkOut).size() == 1;
    // The reply is queued before the IN transfer is submitted, so the read finds data waiting.
    model->queueIn(devices::GenericBulkDevice::kBulkIn, {'l', 'a', 'b'});
    std::vector<UCHAR> in(512);
    good = good && transfer(bulkIn, true, in) && in == std::vector<UCHAR>{'l', 'a', 'b'};

    // Unplugging and settling leave root port 1 free again for whatever runs next on this machine.
    machine.usb().unplug(port);
    machine.settle();
    // Formatted even on failure; if the descriptor request never filled the buffer, the IDs read
    // 0000:0000.
    detail = fmt::format("{:04X}:{:04X} on root port 1", descriptor.idVendor, descriptor.idProduct);
    return good;
}

}  // namespace

bool runSelfCheck(std::ostream& out, std::uint64_t seed, const std::filesystem::path& stateFile,
                  const std::filesystem::path& captureFile) {
    using namespace std::chrono_literals;
    Check check{out};
    out << fmt::format("machine self-check (seed {})\n", seed);
    // Real time is measured around everything so the summary can set it against the virtual time
    // that passed.
    auto realStart = std::chrono::steady_clock::now();
    try {
        sim::MachineOptions options;
        options.seed = seed;
        sim::Machine machine(options);
        km::Registry& registry = machine.kernel().registry();
        // An empty path means no state file: nothing is loaded and nothing is saved.
        bool saveState = !stateFile.empty();
        if (saveState && std::filesystem::exists(stateFile)) {
            try {
                registry.load(stateFile);
                out << "  loaded the registry from " << stateFile.string() << "\n";
            } catch (const km::RegistryFileError& error) {
                // The failure is reported, but the remaining checks still run on the machine's own
                // registry.
                check.report(false, std::string("the saved registry cannot be read: ") + error.what());
                // Keep the file for whoever can mend it rather than overwrite it.
                saveState = false;
            }
        }

        // Two threads play ping-pong for ten virtual minutes.
        KEVENT ping, pong;
        // Synchronization events reset when a wait is satisfied, so each KeSetEvent releases one
        // wait and every round needs a fresh signal.
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        std::atomic<int> rounds{0};
        machine.spawn("pinger", [&] {
            for (int i = 0; i < 600; ++i) {
                LARGE_INTEGER second = relative(1s);
                // Only the pinger sleeps, one virtual second per round, so 600 rounds should put
                // the clock at exactly 600 s; the ponger adds no delay of its own.
                KeDelayExecutionThread(KernelMode, FALSE, &second);
                KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
            }
        });
        machine.spawn("ponger", [&] {
            for (int i = 0; i < 600; ++i) {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                ++rounds;
                KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
            }
        });
        // rounds is read only after settle, which must have let both loops run to the end for the
        // count to reach 600.
        machine.settle();
        check.report(rounds == 600 && machine.now() == 600s,
                     fmt::format("600 ping-pong rounds ended at virtual {} (expected 600 s)",
                                 sim::formatTime(machine.now())));

        // A periodic timer with a deferred routine, then the work queue.
        struct Ticks {
            // Atomic because the deferred routine increments it while this thread reads it.
            std::atomic<int> count{0};
        } ticks;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimerEx(&timer, NotificationTimer);
        // The capture-less lambda converts to a routine pointer, and the context argument carries
        // &ticks so it can still reach the counter.
        KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ++static_cast<Ticks*>(context)->count; },
                        &ticks);
        // First due in 10 ms and then every 10 ms. Within the 1 s + 5 ms wait it fires at 10, 20,
        // … 1000 ms, which is 100 times. The extra 5 ms lets the 1000 ms tick land before the
        // cancel, and the one due at 1010 ms never comes.
        KeSetTimerEx(&timer, relative(10ms), 10, &dpc);
        LARGE_INTEGER span = relative(1s + 5ms);
        KeDelayExecutionThread(KernelMode, FALSE, &span);
        KeCancelTimer(&timer);
        check.report(ticks.count == 100, fmt::format("periodic 10 ms timer fired {} times in 1 s", ticks.count.load()));

        std::atomic<bool> ran{false};
        // settle is called before ran is read so the queued item has had its chance to run.
        machine.kernel().workQueue().queue([&] { ran = true; });
        machine.settle();
        check.report(ran, "work queue ran its item");
        // The kernel's stores, through the calls a driver makes.
        constexpr const char* kLabKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\FsimLab";
        // A missing value counts as 0, so the first run records 1 and each later run with the same
        // state file records one more.
        ULONG runs = registry.getDword(kLabKey, "SelfCheckRuns").value_or(0) + 1;
        registry.setDword(kLabKey, "SelfCheckRuns", runs);
        check.report(registry.getDword(kLabKey, "SelfCheckRuns") == runs,
                     fmt::format("registry keeps values (self-check run {})", runs));

        // Only the address of source is used, as the identity the lab source is registered under;
        // static storage keeps that address valid for the rest of the program.
        static int source;
        km::EventLog& log = machine.kernel().eventLog();
        log.registerSource(&source, "LabDevice", "lab");
        log.registerMessageTable("lab", {{0x40070001, "Self-check for device %1, Results:%2.\r\n"}});
        const std::u16string text = u"Code:0 status:0";
        // The size adds the header, one ULONG of dump data and the UTF-16 string with its
        // terminator: the 15 characters take 32 bytes. The total is cast to UCHAR for
        // IoAllocateErrorLogEntry.
        const UCHAR size = UCHAR(sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG) + (text.size() + 1) * sizeof(WCHAR));
        auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(&source, size));
        // If the allocation returns null, nothing is written and the check below fails on the log
        // contents.
        if (packet != nullptr) {
            packet->ErrorCode = NTSTATUS(0x40070001);
            packet->DumpDataSize = sizeof(ULONG);
            packet->DumpData[0] = 0xDBDBDBDB;
            packet->NumberOfStrings = 1;
            // The string starts right after the single dump word, matching the size computed
            // above.
            packet->StringOffset = sizeof(IO_ERROR_LOG_PACKET) + sizeof(ULONG);
            std::memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, text.c_str(),
                        (text.size() + 1) * sizeof(WCHAR));
            IoWriteErrorLogEntry(packet);
        }
        auto entries = log.entries();
        // The expected text is the message-table entry with %1 replaced by the registered source
        // name, %2 by the packet's string, and no trailing line break.
        check.report(!entries.empty() && entries.back().text == "Self-check for device LabDevice, Results:Code:0 status:0.",
                     "event log: \"" + (entries.empty() ? std::string() : entries.back().text) + "\"");

        machine.kernel().files().writeFile("\\??\\C:\\lab\\probe.bin", std::string_view("fsim"));
        // The drive, folder and file name differ in case from the write, so the check passes only
        // if the store ignores case and finds the four bytes.
        auto back = machine.kernel().files().readFile("\\??\\c:\\LAB\\PROBE.BIN");
        check.report(back && back->size() == 4, "sandboxed files resolve names without regard to case");

        // A device on the emulated USB bus, its traffic captured.
        const bool capturing = !captureFile.empty() && machine.usb().capture().open(captureFile);
        // A capture file that cannot be opened fails the run but does not stop the USB check.
        if (!captureFile.empty() && !capturing) {
            check.report(false, fmt::format("the capture file {} cannot be written", captureFile.string()));
        }
        std::string usbDetail;
        const bool usbGood = exerciseUsbDevice(machine, usbDetail);
        // The record count is read before close, and it is reported only when the capture was
        // open.
        const std::size_t records = machine.usb().capture().recorded();
        machine.usb().capture().close();
        check.report(usbGood, fmt::format("USB device {} answered its descriptor, a configuration and bulk data "
                                          "both ways{}",
                                          usbDetail,
                                          capturing ? fmt::format(" ({} records captured to {})", records,
                                                                  captureFile.string())
                                                    : std::string()));

        // Every wait above must have been served by advancing the virtual clock; a real sleep by
        // any participant fails this check.
        check.report(machine.scheduler().realSleeps() == 0, "no participant slept for real");
        // Reached only when no MachineFailure was thrown, and saveState is still true only when
        // the loaded file, if any, was readable.
        if (saveState) {
            registry.save(stateFile);
            out << "  saved the registry to " << stateFile.string() << "\n";
        }
        out << fmt::format("  virtual time {} took {:.1f} ms of real time over {} clock advances\n",
                           sim::formatTime(machine.now()),
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart)
                               .count(),
                           machine.scheduler().advances());
    } catch (const sim::MachineFailure& failure) {
        // A machine failure skips the remaining checks and the registry save.
        check.report(false, failure.what());
    }
    return check.allPassed;
}

}  // namespace lab
