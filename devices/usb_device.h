// The base of every emulated USB device: descriptors from tables, the
// standard requests, class and vendor requests through handlers, bulk and
// interrupt endpoints in both directions, processing time in virtual time,
// faults on request, and a record of everything the host sent.
//
// Threads: the bus calls submit() and cancelled() from driver threads at up
// to DISPATCH_LEVEL, and models and tests call queueIn() and the rest from
// any thread. State lives under one std::mutex held for a few lines at a
// time; nothing here blocks. Handlers, hooks and every HostPort call run
// outside that mutex, because an answer may complete inline and the driver
// may submit the next transfer from inside it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "devices/descriptor_tables.h"
#include "devices/fault_plan.h"
#include "devices/requests.h"
#include "platform/sim/time.h"
#include "platform/usb/device_model.h"

namespace devices {

// The kinds of request that take their own processing time.
enum class RequestKind { Standard, Class, Vendor, DataOut, DataIn };
inline constexpr size_t kRequestKinds = 5;

// One transfer the host sent, and what became of it.
struct RecordedTransfer {
    usb::Transfer transfer;
    sim::Time at{0};
    // Set once the device answered (the status it answered with, and the
    // bytes it sent or took).
    std::optional<USBD_STATUS> answerStatus;
    size_t answerLength = 0;
    bool cancelled = false;
};

struct DeviceCounters {
    std::uint64_t submitted = 0;
    std::uint64_t answered = 0;
    std::uint64_t cancels = 0;
    std::uint64_t portResets = 0;
    std::uint64_t attaches = 0;
};

class UsbDevice : public usb::DeviceModel {
public:
    using ControlHandler = std::function<Reply(const usb::Transfer&)>;

    explicit UsbDevice(DeviceDescription description);
    ~UsbDevice() override;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // usb::DeviceModel
    USB_DEVICE_DESCRIPTOR deviceDescriptor() const override { return description_.device; }
    std::vector<UCHAR> configurationDescriptor() const override;
    void attached(usb::HostPort& port) override;
    void detached() override;
    void submit(const usb::Transfer& transfer) override;
    void cancelled(usb::TransferId id) override;
    void portReset() override;

    // --- Descriptors ---
    const DeviceDescription& description() const { return description_; }
    // The configuration descriptor as delivered, instead of the one built
    // from the table (malformed ones: see malformed_configuration.h). The
    // table still says which interfaces and endpoints exist.
    void setConfigurationBytes(std::vector<UCHAR> bytes);
    // The answer to GET_DESCRIPTOR(type, index) to the device, instead of
    // the table's (a string of 0 or 1 bytes, a descriptor type the table has
    // no place for).
    void setDescriptorBytes(UCHAR type, UCHAR index, std::vector<UCHAR> bytes);
    // The answer to GET_DESCRIPTOR(type, index) to interface `interface`
    // (a HID report descriptor).
    void setInterfaceDescriptor(UCHAR interface, UCHAR type, UCHAR index, std::vector<UCHAR> bytes);

    // --- Class and vendor requests ---
    // Handlers run first, then onControl, then the standard requests; a
    // request nobody handles is stalled. One handler per (type, recipient,
    // bRequest); a new one replaces the old.
    void handle(RequestType type, Recipient recipient, UCHAR bRequest, ControlHandler handler);
    // Answers a transfer a handler or hook deferred (Reply::deferred). An
    // answer to a transfer that is not waiting (cancelled, answered) is
    // dropped.
    void answer(usb::TransferId id, usb::TransferResult result, sim::Duration extraDelay = sim::Duration{0});

    // --- Bulk and interrupt endpoints ---
    // Queues one packet (the data of one IN transfer) for IN endpoint
    // `endpoint`: the oldest waiting IN transfer takes it, or the next one
    // that arrives. A packet longer than the transfer can take is a babble,
    // which the bus reports. Packets queued before the device is plugged in
    // wait for it; leaving the bus drops them. Throws std::invalid_argument
    // for an OUT address. Returns the packet's place in the endpoint's
    // order (see oldestQueuedIn).
    std::uint64_t queueIn(UCHAR endpoint, std::vector<UCHAR> packet);
    // The same, for a packet the device has ready only at `readyAt` (a
    // stream paced at the bus's speed): a transfer that takes it earlier is
    // answered then, not before.
    std::uint64_t queueIn(UCHAR endpoint, std::vector<UCHAR> packet, sim::Time readyAt);
    size_t queuedIn(UCHAR endpoint) const;
    // The place of the oldest packet still queued for `endpoint` (the next
    // place when none is): the packets before it are gone, taken by the
    // host or dropped.
    std::uint64_t oldestQueuedIn(UCHAR endpoint) const;
    // IN transfers waiting for a packet.
    size_t pendingIn(UCHAR endpoint) const;
    // Halts the endpoint: the transfers waiting on it and every later one
    // stall until the host sends CLEAR_FEATURE(ENDPOINT_HALT).
    void haltEndpoint(UCHAR endpoint);
    bool isHalted(UCHAR endpoint) const;

    // --- Timing ---
    // Processing time for each kind of request, in virtual time (0 unless set).
    void setDelay(RequestKind kind, sim::Duration delay);

    // --- Faults ---
    FaultId addFault(Match match, Fault fault, Occurrence occurrence = Occurrence::always());
    void removeFault(FaultId id);
    void clearFaults();
    std::uint64_t faultHits(FaultId id) const;
    // Transfers a NeverAnswer fault took that the host has not cancelled
    // yet: what leaves the device hung until it is plugged again.
    size_t unansweredTransfers() const;

    // --- Leaving the bus ---
    // Unplugged, or stopped answering for good.
    void disconnect();
    // Leaves and lets `replacement` arrive on the port (null: comes back itself).
    void reenumerate(std::shared_ptr<usb::DeviceModel> replacement);
    // Attached to a port and not gone from it.
    bool connected() const;

    // --- Device state ---
    // bConfigurationValue, 0 while unconfigured.
    UCHAR configuration() const;
    // The interface's alternate setting; nothing while unconfigured or for
    // an interface the configuration lacks.
    std::optional<UCHAR> alternateSetting(UCHAR interface) const;
    bool remoteWakeupEnabled() const;
    // The machine's time as the port tells it (0 while detached).
    sim::Time now() const;

    // --- What the host sent ---
    std::vector<RecordedTransfer> transfers() const;
    std::vector<RecordedTransfer> transfers(const Match& match) const;
    size_t count(const Match& match) const;
    // The data of every OUT transfer on `endpoint`, in order.
    std::vector<std::vector<UCHAR>> outData(UCHAR endpoint) const;
    DeviceCounters counters() const;
    void clearRecord();
    // The record keeps the newest `limit` transfers, so a device streaming
    // for hours of virtual time does not grow without bound.
    void setRecordLimit(size_t limit);
    static constexpr size_t kDefaultRecordLimit = 100000;

protected:
    // Class and vendor requests (and standard ones a model answers itself).
    virtual Reply onControl(const usb::Transfer&) { return Reply::notHandled(); }
    // Data the host sent on a bulk or interrupt OUT endpoint; every byte is
    // taken unless the reply says otherwise (NotHandled counts as taken).
    virtual Reply onOut(UCHAR /*endpoint*/, std::span<const UCHAR> /*bytes*/) { return Reply::ok(); }
    // An IN transfer waits on `endpoint` with nothing queued: a model that
    // makes data on demand (a report stream) queues a packet here.
    virtual void onInWaiting(UCHAR /*endpoint*/) {}
    // After SET_CONFIGURATION (0: unconfigured) and SET_INTERFACE.
    virtual void onConfigurationChanged(UCHAR /*value*/) {}
    virtual void onInterfaceChanged(UCHAR /*interface*/, UCHAR /*alternate*/) {}
    // After a port reset put the device back into the unconfigured state.
    virtual void onPortReset() {}

private:
    // How one transfer is to be answered: its processing time and the
    // faults that change the answer.
    struct AnswerPlan {
        usb::TransferId id = 0;
        sim::Duration delay{0};
        std::optional<ULONG> shortLength;
        bool in = false;
        // Control IN: a device sends at most wLength bytes.
        std::optional<USHORT> controlLength;
        size_t outLength = 0;
        UCHAR endpoint = 0;  // data transfers; 0 for control
    };
    struct Completion {
        usb::HostPort* port = nullptr;
        usb::TransferId id = 0;
        usb::TransferResult result;
        sim::Duration delay{0};
    };
    using Completions = std::vector<Completion>;
    struct QueuedPacket {
        std::uint64_t index;  // the packet's place in the endpoint's order
        std::vector<UCHAR> packet;
        sim::Time readyAt{0};
    };
    struct EndpointState {
        std::deque<QueuedPacket> queued;
        std::uint64_t nextIndex = 0;
        std::deque<AnswerPlan> waiting;
        bool halted = false;
    };
    using HandlerKey = std::tuple<RequestType, Recipient, UCHAR>;
    using DescriptorKey = std::tuple<UCHAR, UCHAR, UCHAR>;

    AnswerPlan planFor(const usb::Transfer& transfer, const FaultDecision& decision) const;
    // How much later than its plan an answer given at `now` with a packet
    // ready at `readyAt` goes out.
    static sim::Duration waitForReady(sim::Time readyAt, sim::Time now);
    // Shapes the result by the plan, records the answer and queues the
    // completion for delivery once the lock is released.
    // `packetIndex`: the packet's place in its endpoint's order when it came
    // from the queue (a new place otherwise), so a packet the host did not
    // take goes back where it was.
    void answerLocked(const AnswerPlan& plan, usb::TransferResult result, Completions& out,
                      std::optional<std::uint64_t> packetIndex = std::nullopt);
    // Hands the answers to the port; from then on the host has them.
    void deliver(Completions& completions);
    // The IN data answered to `id` goes back to its endpoint when the host
    // did not take it (cancelled before, or refused by the port).
    void returnPacketLocked(usb::TransferId id, Completions& out);
    void haltLocked(UCHAR endpoint, Completions& out);
    void resetDeviceStateLocked();
    void powerOffLocked();
    bool endpointActiveLocked(UCHAR endpoint) const;
    RecordedTransfer* recordOfLocked(usb::TransferId id);
    void leave(const Fault& departure);

    Reply dispatchControl(const usb::Transfer& transfer);
    // The standard requests (standard_requests.cpp).
    Reply standardRequest(const usb::Transfer& transfer);
    Reply getDescriptor(const usb::Transfer& transfer);
    Reply getStatus(const usb::Transfer& transfer);
    Reply changeFeature(const usb::Transfer& transfer, bool set);
    Reply setConfiguration(const usb::Transfer& transfer);
    Reply setInterface(const usb::Transfer& transfer);

    const DeviceDescription description_;
    const std::vector<UCHAR> builtConfiguration_;

    mutable std::mutex mutex_;
    std::optional<std::vector<UCHAR>> rawConfiguration_;
    std::map<std::pair<UCHAR, UCHAR>, std::vector<UCHAR>> descriptorOverrides_;
    std::map<DescriptorKey, std::vector<UCHAR>> interfaceDescriptors_;
    std::map<HandlerKey, ControlHandler> handlers_;
    usb::HostPort* port_ = nullptr;
    bool connected_ = false;
    UCHAR configuration_ = 0;
    std::map<UCHAR, UCHAR> alternates_;
    bool remoteWakeup_ = false;
    std::map<UCHAR, EndpointState> endpoints_;
    std::map<usb::TransferId, AnswerPlan> deferred_;
    std::set<usb::TransferId> neverAnswered_;
    FaultPlan faults_;
    // IN data answered but not yet handed to the port: a cancel in that
    // window means the host never took the data, so it goes back to the
    // front of its endpoint's queue.
    struct InFlightPacket {
        UCHAR endpoint;
        std::uint64_t index;
        std::vector<UCHAR> packet;
    };
    std::map<usb::TransferId, InFlightPacket> answersInFlight_;
    std::array<sim::Duration, kRequestKinds> delays_{};
    std::deque<RecordedTransfer> record_;
    size_t recordLimit_ = kDefaultRecordLimit;
    DeviceCounters counters_;
};

}  // namespace devices
