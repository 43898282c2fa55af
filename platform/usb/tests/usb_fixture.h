// A machine with the test device plugged into the USB bus, and URBs sent to
// its PDO the way a function driver sends them: built with the stack's
// layouts, from a thread of the machine at PASSIVE_LEVEL. Every test ends
// with its devices unplugged, no IRP and no pool left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/usb/tests/usb_test_device.h"
#include "platform/usb/usb_bus.h"

namespace ut {

// One URB in flight on its own IRP; the completion routine notes the order
// in which requests came back, the IRQL and keeps the IRP for the test.
struct AsyncUrb {
    URB urb{};
    KEVENT done;
    NTSTATUS irpStatus = STATUS_PENDING;
    KIRQL completionIrql = 0xFF;
    PIRP irp = nullptr;
    int tag = 0;
    std::vector<int>* order = nullptr;
    std::mutex* orderMutex = nullptr;

    AsyncUrb() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

    static NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<AsyncUrb*>(context);
        self->irpStatus = irp->IoStatus.Status;
        self->completionIrql = KeGetCurrentIrql();
        if (self->order != nullptr) {
            std::lock_guard lk(*self->orderMutex);
            self->order->push_back(self->tag);
        }
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends the URB down; returns what IoCallDriver returned.
    NTSTATUS send(PDEVICE_OBJECT pdo, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB, PVOID argument = nullptr) {
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = argument != nullptr ? argument : &urb;
        IoSetCompletionRoutine(irp, &AsyncUrb::onComplete, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }
    bool finished() { return KeReadStateEvent(&done) != 0; }
    // Waits for the completion (virtual time moves) and frees the IRP.
    NTSTATUS wait() {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
        irp = nullptr;
        return irpStatus;
    }
};

inline void buildDescriptorRequest(URB& urb, UCHAR type, PVOID buffer, ULONG length) {
    auto& r = urb.UrbControlDescriptorRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.DescriptorType = type;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
}

inline void buildVendorRequest(URB& urb, UCHAR request, bool in, PVOID buffer, ULONG length) {
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    r.Request = request;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
}

inline void buildBulk(URB& urb, USBD_PIPE_HANDLE pipe, bool in, PVOID buffer, ULONG length) {
    auto& r = urb.UrbBulkOrInterruptTransfer;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.PipeHandle = pipe;
    r.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
    r.TransferBuffer = buffer;
    r.TransferBufferLength = length;
}

inline void buildPipeRequest(URB& urb, USHORT function, USBD_PIPE_HANDLE pipe) {
    auto& r = urb.UrbPipeRequest;
    r.Hdr.Length = sizeof r;
    r.Hdr.Function = function;
    r.PipeHandle = pipe;
}

// A SELECT_CONFIGURATION URB for the test device's one interface with its
// two pipes, as a driver builds it (records after the header).
struct SelectConfiguration {
    alignas(8) UCHAR bytes[offsetof(_URB_SELECT_CONFIGURATION, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                           2 * sizeof(USBD_PIPE_INFORMATION)]{};
    std::vector<UCHAR> descriptor;

    explicit SelectConfiguration(std::vector<UCHAR> configuration, ULONG pipes = 2) : descriptor(std::move(configuration)) {
        URB& u = urb();
        u.UrbSelectConfiguration.Hdr.Length = sizeof bytes;
        u.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        u.UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(descriptor.data());
        USBD_INTERFACE_INFORMATION& i = interface();
        i.Length = USHORT(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION));
        i.NumberOfPipes = pipes;
        for (ULONG p = 0; p < 2; ++p) i.Pipes[p].MaximumTransferSize = 4096;
    }
    URB& urb() { return *reinterpret_cast<URB*>(bytes); }
    USBD_INTERFACE_INFORMATION& interface() { return urb().UrbSelectConfiguration.Interface; }
    USBD_PIPE_INFORMATION& pipe(int index) {
        return reinterpret_cast<USBD_PIPE_INFORMATION*>(&interface().Pipes[0])[index];
    }
};

class UsbTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (machine.scheduler().failed()) return;
        for (USHORT port = 1; port <= bus().rootHub().ports(); ++port) {
            if (auto device = bus().rootHub().deviceAt(port)) bus().unplug(device);
        }
        for (auto& device : extra) bus().unplug(device);
        machine.settle();
        EXPECT_EQ(machine.pnp().instanceIds(), std::vector<std::string>{pnp::Manager::kRootInstanceId});
        EXPECT_EQ(machine.kernel().io().liveIrps(), 0u);
        EXPECT_EQ(machine.kernel().pool().totals().liveCount, 0u);
    }

    usb::Bus& bus() { return machine.usb(); }

    // Plugs `model` into the root hub's `port` and waits until its node is there.
    std::shared_ptr<usb::UsbDevice> plug(std::shared_ptr<usb::DeviceModel> model, USHORT port = 1) {
        auto device = bus().plug(std::move(model), port);
        machine.settle();
        EXPECT_NE(device->pdo(), nullptr);
        return device;
    }

    // Sends and waits; the IRP's status.
    NTSTATUS send(PDEVICE_OBJECT pdo, URB& urb) {
        AsyncUrb request;
        std::memcpy(&request.urb, &urb, sizeof urb);
        request.send(pdo);
        NTSTATUS status = request.wait();
        std::memcpy(&urb, &request.urb, sizeof urb);
        return status;
    }

    // Selects the configuration; the two pipe handles (IN, OUT).
    std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> configure(usb::UsbDevice& device, TestDevice& model) {
        SelectConfiguration select(model.configurationDescriptor());
        AsyncUrb request;
        request.send(device.pdo(), IOCTL_INTERNAL_USB_SUBMIT_URB, &select.urb());
        EXPECT_EQ(request.wait(), STATUS_SUCCESS);
        return {select.pipe(0).PipeHandle, select.pipe(1).PipeHandle};
    }

    sim::Machine machine{kt::seeded()};
    std::vector<std::shared_ptr<usb::UsbDevice>> extra;
};

}  // namespace ut
