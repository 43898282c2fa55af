/*
 * Opens a plugged device's driver interface from a simulated user process and sends control codes
 * to it, with buffers in that process's memory. interfaceLink chooses the registered interface
 * that belongs to the device, by the kind of driver; the DeviceControl constructor opens it and
 * the destructor closes it. Each call allocates its buffers through RequestBuffers, which unmaps
 * them on every exit path, and copies the output into a ControlReply. The calls differ only in how
 * they wait: inline, from a spawned machine thread with polling and a cancel deadline, or
 * overlapped with a time limit and one cancel.
 */
#include "tools/lab/device_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "PelDFUDevice_VST/device/fdo_data.h"
#include "PelHidUsbDeviceLower/raw/raw_child_table.h"
#include "kx7bulk/identity/product_table.h"
#include "platform/core/ntstatus.h"
#include "platform/kernel/dispatcher.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/sim/failure.h"
#include "qzHidFsimBus/identity/products.h"
#include "tools/lab/lab_error.h"

namespace lab {
namespace {

// A HID controller's raw channel: the interface the HID filter's raw child
// (a child node of the controller's) registered, its product's own or else
// the shared one.
std::string rawChildLink(LabSession& session, const PluggedDevice& device) {
    // The raw child is a separate node, recognised by having the controller's instance ID as its
    // parent.
    const std::string controller = device.port->instanceId();
    pnp::Manager& pnp = session.machine().pnp();
    // Returns the first enabled interface of `guid` whose node is a child of the controller, or an
    // empty string when there is none.
    auto linkOfChild = [&](const GUID& guid) -> std::string {
        for (const pnp::InterfaceInfo& info : pnp.interfaces().list(guid)) {
            const std::optional<pnp::NodeInfo> node = pnp.node(info.instanceId);
            if (info.enabled && node && node->parentId == controller) return info.userLink;
        }
        return {};
    };
    // The product's own interface is tried first; with no row, or no child registered on it, the
    // shared raw interface is tried instead.
    if (const pelhid::RawChildInterfaces* row =
            pelhid::RawChildInterfacesFor(device.record.productCode, device.record.productId)) {
        std::string link = linkOfChild(row->productInterface);
        if (!link.empty()) return link;
    }
    return linkOfChild(pelhid::kRawSharedInterface);
}

// The interface link the device's driver registered for its node: the bulk
// driver's, for an ST bootloader the DFU driver's shared interface, for a
// HID controller its raw channel.
std::string interfaceLink(LabSession& session, const PluggedDevice& device) {
    // A HID device with no port has no node, so the link is empty and the constructor throws.
    if (device.hid) return device.port ? rawChildLink(session, device) : std::string();
    // The lookup by product code may give nothing, which leaves the link empty below.
    std::optional<GUID> guid = device.dfuChip ? std::optional<GUID>(peldfu::kSharedDfuInterfaceGuid)
                                              : kx7bulk::InterfaceGuidFor(device.record.productCode);
    if (device.fsim) {
        const fsimbus::ParentProduct* parent = fsimbus::FindParentProduct(fsimbus::kVendorId, device.record.productId);
        // A flight-sim device always takes its parent product's GUID, replacing the one chosen
        // above; an unknown product ID clears it.
        guid = parent != nullptr ? std::optional<GUID>(parent->interfaceGuid) : std::nullopt;
    }
    if (!guid || !device.port) return {};
    const std::string instance = device.port->instanceId();
    // Unlike the HID case, the interface must be registered on the device's own node, matched by
    // instance ID.
    for (const pnp::InterfaceInfo& info : session.machine().pnp().interfaces().list(*guid)) {
        if (info.instanceId == instance) return info.userLink;
    }
    return {};
}

// The process's buffers of one request, given back however the request ends.
struct RequestBuffers {
    app::Process& process;
    app::UserBuffer in;
    app::UserBuffer out;

    // `outputContent`: what the output buffer holds when the request is
    // sent (at most outputLength bytes; the rest zero).
    RequestBuffers(app::Process& from, std::span<const UCHAR> input, ULONG outputLength,
                   std::span<const UCHAR> outputContent = {})
        : process(from) {
        // With empty input no buffer is mapped, so the request goes out with a null address and
        // zero length.
        if (!input.empty()) {
            in = process.allocate(input.size());
            if (in.address == nullptr) throw LabError("the application has no memory for the input");
            std::copy(input.begin(), input.end(), in.bytes.begin());
        }
        // A zero outputLength likewise leaves `out` null.
        if (outputLength != 0) {
            out = process.allocate(outputLength);
            if (out.address == nullptr) {
                release();  // no destructor runs for a constructor that throws
                throw LabError("the application has no memory for the output");
            }
            std::copy_n(outputContent.begin(), std::min<std::size_t>(outputContent.size(), outputLength),
                        out.bytes.begin());
        }
    }
    ~RequestBuffers() { release(); }
    // Resets both buffers after unmapping, so a second release, such as the destructor after an
    // explicit call, unmaps nothing twice.
    void release() {
        if (in.address != nullptr) process.memory().unmap(in.address);
        if (out.address != nullptr) process.memory().unmap(out.address);
        in = {};
        out = {};
    }
    ULONG inputLength() const { return ULONG(in.bytes.size()); }
    // Copies the whole output buffer before the destructor unmaps it; `information` is not clamped
    // here (returned() does that).
    ControlReply reply(const app::IoResult& io, sim::Time completedAt) const {
        return ControlReply{io.status, io.information, std::vector<UCHAR>(out.bytes.begin(), out.bytes.end()),
                            completedAt};
    }
};

}  // namespace

bool hasBulkDriverInterface(LabSession& session, const PluggedDevice& device) {
    return !interfaceLink(session, device).empty();
}

std::span<const UCHAR> ControlReply::returned() const {
    // Clamps to the buffer: information 100 with a 64-byte buffer gives 64 bytes, and information
    // 0 gives none.
    return std::span<const UCHAR>(output).first(std::min<std::size_t>(information, output.size()));
}

DeviceControl::DeviceControl(LabSession& session, const PluggedDevice& device)
    : session_(session), process_(session.machine().kernel(), "fsim-lab") {
    const std::string link = interfaceLink(session, device);
    if (link.empty()) {
        // Names the driver the device would need, for the error message only.
        const char* driver = device.dfuChip ? "DFU driver"
                             : device.hid   ? "HID filter's raw channel"
                             : device.fsim  ? "flight-sim bus driver"
                                            : "bulk driver";
        throw LabError(fmt::format("device {} has no {} started on it (\"fsim-lab show {}\" tells its state)",
                                   device.record.id, driver, device.record.id));
    }
    app::OpenResult opened = process_.createFile(link);
    if (!opened.ok()) {
        throw LabError(fmt::format("device {} cannot be opened: {}", device.record.id,
                                   core::statusName(opened.status)));
    }
    // handle_ stays null until the open succeeds.
    handle_ = opened.handle;
}

// Counts every range the process has mapped, so it reads zero only when each call has released its
// buffers.
std::size_t DeviceControl::buffersMapped() { return process_.memory().mappedRanges(); }

DeviceControl::~DeviceControl() {
    if (handle_ == nullptr) return;
    try {
        (void)process_.closeHandle(handle_);
    } catch (const sim::MachineFailure&) {
        // The machine failed (before or during the close): it keeps its
        // failure for whoever runs it, and a destructor must not throw.
    }
}

// Blocks in the caller's thread until deviceIoControl returns; the buffers are unmapped when
// `buffers` leaves scope, after reply has copied them.
ControlReply DeviceControl::call(ULONG code, std::span<const UCHAR> input, ULONG outputLength) {
    RequestBuffers buffers(process_, input, outputLength);
    const app::IoResult io = process_.deviceIoControl(handle_, code, buffers.in.address, buffers.inputLength(),
                                                      buffers.out.address, outputLength);
    return buffers.reply(io, session_.machine().now());
}

ControlReply DeviceControl::callSending(ULONG code, std::span<const UCHAR> input, std::span<const UCHAR> data) {
    const ULONG length = ULONG(data.size());
    // Input and output lengths are both data.size(), and the output buffer starts out holding
    // `data`.
    RequestBuffers buffers(process_, input, length, data);
    const app::IoResult io = process_.deviceIoControl(handle_, code, buffers.in.address, buffers.inputLength(),
                                                      buffers.out.address, length);
    return buffers.reply(io, session_.machine().now());
}

ControlReply DeviceControl::callWatching(ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                                         std::chrono::nanoseconds period, const std::function<void()>& poll) {
    RequestBuffers buffers(process_, input, outputLength);
    // Shared with the sender, which may outlive this call when the driver
    // keeps even a cancelled request.
    struct Sender {
        std::atomic<bool> done{false};
        app::IoResult io;
        sim::Time completedAt{0};
    };
    // Held by shared_ptr and captured by value, so the thread can still write its result after
    // this call has given up on it.
    auto sender = std::make_shared<Sender>();
    sim::Machine& machine = session_.machine();
    app::Process& process = process_;
    const HANDLE handle = handle_;
    // The addresses and lengths are copied into locals, so the thread captures values rather than
    // `buffers` or `this`.
    const PVOID in = buffers.in.address, out = buffers.out.address;
    const ULONG inputLength = buffers.inputLength();
    machine.spawn("fsim-lab sender", [sender, &machine, &process, handle, code, in, inputLength, out, outputLength] {
        sender->io = process.deviceIoControl(handle, code, in, inputLength, out, outputLength);
        sender->completedAt = machine.now();
        // The release store pairs with the acquire loads below, so a reader that sees done also
        // sees io and completedAt.
        sender->done.store(true, std::memory_order_release);
    });
    LARGE_INTEGER pause;
    // A negative count of 100 ns units means a relative delay; 100 ms becomes -1,000,000.
    pause.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(period).count() / 100;
    sim::Time deadline = machine.now() + kControlWaitLimit;
    bool cancelled = false;
    while (!sender->done.load(std::memory_order_acquire)) {
        // The first expiry cancels the request and grants another full kControlWaitLimit; a second
        // expiry while it is still pending throws.
        if (machine.now() >= deadline) {
            if (cancelled) throw LabError(fmt::format("control code 0x{:X} does not end, even cancelled", code));
            (void)process_.cancelIo(handle_);
            cancelled = true;
            deadline = machine.now() + kControlWaitLimit;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        // poll is skipped once the request has ended, so it never runs after completion.
        if (!sender->done.load(std::memory_order_acquire)) poll();
    }
    // The sender's thread ends before this returns.
    machine.settle();
    // completedAt is the time the sender thread recorded, not the time this loop noticed.
    return buffers.reply(sender->io, sender->completedAt);
}

ControlReply DeviceControl::callWithin(ULONG code, std::span<const UCHAR> input, ULONG outputLength,
                                       std::chrono::nanoseconds limit, bool& cancelled) {
    RequestBuffers buffers(process_, input, outputLength);
    // The overlapped form returns at once, so this thread can bound its wait.
    app::PendingIo pending = process_.deviceIoControlOverlapped(handle_, code, buffers.in.address,
                                                                buffers.inputLength(), buffers.out.address,
                                                                outputLength);
    std::optional<app::IoResult> io = pending.waitFor(limit);
    cancelled = !io;
    if (!io) {
        pending.cancel();
        // The cancelled request gets the same `limit` to end.
        io = pending.waitFor(limit);
        if (!io) throw LabError(fmt::format("control code 0x{:X} does not end, even cancelled", code));
    }
    // completedAt is the time the wait returned, not a time the driver reported.
    return buffers.reply(*io, session_.machine().now());
}

}  // namespace lab
