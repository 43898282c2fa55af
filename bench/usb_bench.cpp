// What a USB transfer costs in real time through the emulated stack: one
// URB from a kernel caller to the device model and its completion back, for
// a bulk IN transfer and a vendor control request, in the default completion
// mode and inline.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "devices/generic_bulk_device.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/io_manager.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/urb_sender.h"

namespace {

// A fixed seed and a year-long virtual horizon, the options every benchmark here builds its
// machine with.
sim::MachineOptions quiet() {
    sim::MachineOptions options;
    options.seed = 1;
    options.scheduler.horizon = std::chrono::hours(24 * 365);
    return options;
}

// One machine with a generic bulk device on port 1 and its first interface selected. The
// destructor unplugs before the members go, and the machine, declared first, is destroyed last.
struct Bench {
    explicit Bench(usb::CompletionMode mode) : machine(quiet()) {
        // Set before the plug, ahead of any transfer to the device.
        machine.usb().completions().setMode(mode);
        model = std::make_shared<devices::GenericBulkDevice>();
        // Request 0x10 answers four bytes; vendorRoundTrip asks that code into an eight-byte
        // buffer.
        model->setVendorAnswer(0x10, {1, 2, 3, 4});
        port = machine.usb().plug(model, 1);
        // Enumeration must finish before the interface can be selected.
        machine.settle();
        std::map<UCHAR, USBD_PIPE_HANDLE> pipes;
        usb::selectFirstInterface(port->pdo(), model->configurationDescriptor(), pipes);
        // Looked up by endpoint address; operator[] yields a null handle if selection produced
        // none for it.
        bulkIn = pipes[devices::GenericBulkDevice::kBulkIn];
    }
    ~Bench() {
        machine.usb().unplug(port);
        machine.settle();
    }

    sim::Machine machine;
    std::shared_ptr<devices::GenericBulkDevice> model;
    std::shared_ptr<usb::UsbDevice> port;
    USBD_PIPE_HANDLE bulkIn = nullptr;
};

void bulkInRoundTrip(benchmark::State& state, usb::CompletionMode mode) {
    Bench bench(mode);
    // One 64-byte packet is queued per iteration, so each read finds data; the 512-byte buffer
    // with short transfers allowed ends the read on that packet.
    std::vector<UCHAR> packet(64, 0x5A);
    std::vector<UCHAR> buffer(512);
    for (auto _ : state) {
        bench.model->queueIn(devices::GenericBulkDevice::kBulkIn, packet);
        // Built afresh each time, since completion writes the actual length back into the URB and
        // a reused one would ask for 64 bytes next time.
        URB urb{};
        auto& transfer = urb.UrbBulkOrInterruptTransfer;
        transfer.Hdr.Length = sizeof(transfer);
        transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        transfer.PipeHandle = bench.bulkIn;
        transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        transfer.TransferBuffer = buffer.data();
        transfer.TransferBufferLength = ULONG(buffer.size());
        if (!NT_SUCCESS(usb::submitUrbAndWait(bench.port->pdo(), &urb))) state.SkipWithError("bulk read failed");
    }
}

void vendorRoundTrip(benchmark::State& state, usb::CompletionMode mode) {
    Bench bench(mode);
    UCHAR answer[8] = {};
    for (auto _ : state) {
        URB urb{};
        auto& request = urb.UrbControlVendorClassRequest;
        request.Hdr.Length = sizeof(request);
        request.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
        request.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        request.TransferBuffer = answer;
        request.TransferBufferLength = sizeof(answer);
        request.Request = 0x10;
        if (!NT_SUCCESS(usb::submitUrbAndWait(bench.port->pdo(), &urb))) state.SkipWithError("vendor request failed");
    }
}

// Each transfer runs once in the default InOrder mode and once Inline, so the pair shows what the
// completion mode costs.
void BM_BulkInRoundTrip(benchmark::State& state) { bulkInRoundTrip(state, usb::CompletionMode::InOrder); }
void BM_BulkInRoundTripInline(benchmark::State& state) { bulkInRoundTrip(state, usb::CompletionMode::Inline); }
void BM_VendorRequestRoundTrip(benchmark::State& state) { vendorRoundTrip(state, usb::CompletionMode::InOrder); }
void BM_VendorRequestRoundTripInline(benchmark::State& state) { vendorRoundTrip(state, usb::CompletionMode::Inline); }
BENCHMARK(BM_BulkInRoundTrip);
BENCHMARK(BM_BulkInRoundTripInline);
BENCHMARK(BM_VendorRequestRoundTrip);
BENCHMARK(BM_VendorRequestRoundTripInline);

}  // namespace
