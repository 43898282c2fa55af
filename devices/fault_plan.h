// Faults a device model shows on request: which transfers (Match), what
// happens to them (Fault) and when (Occurrence). The plan itself is plain
// data; UsbDevice evaluates it under its lock for every transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "devices/requests.h"
#include "platform/sim/time.h"
#include "platform/usb/device_model.h"

namespace devices {

// Which transfers a fault (or a query of the record) is about; a field left
// unset matches anything.
struct Match {
    std::optional<usb::EndpointType> type;
    // Data transfers: the endpoint address, bit 7 for IN.
    std::optional<UCHAR> endpoint;
    // Control transfers: the fields of the setup packet.
    std::optional<RequestType> requestType;
    std::optional<Recipient> recipient;
    std::optional<UCHAR> bRequest;
    std::optional<USHORT> wValue;
    std::optional<USHORT> wIndex;
    // Direction: true for IN.
    std::optional<bool> in;

    static Match any() { return {}; }
    // Every request on the default pipe.
    static Match control();
    static Match standard(UCHAR bRequest);
    static Match classRequest(UCHAR bRequest);
    static Match vendor(UCHAR bRequest);
    // Bulk or interrupt transfers on one endpoint.
    static Match endpointAddress(UCHAR address);

    Match withValue(USHORT value) const;
    Match withIndex(USHORT index) const;
    Match withRecipient(Recipient value) const;
    Match inOnly() const;
    Match outOnly() const;

    bool matches(const usb::Transfer& transfer) const;
};

// Which of the matching transfers a fault takes: it skips the first `skip`
// and then takes `limit` of them (0: every one from then on).
struct Occurrence {
    std::uint64_t skip = 0;
    std::uint64_t limit = 0;

    static Occurrence always() { return {0, 0}; }
    static Occurrence once() { return {0, 1}; }
    // Only the n-th (1-based) matching transfer.
    static Occurrence nth(std::uint64_t n) { return {n ? n - 1 : 0, 1}; }
    // The n-th matching transfer and every one after it.
    static Occurrence fromNth(std::uint64_t n) { return {n ? n - 1 : 0, 0}; }
    static Occurrence times(std::uint64_t count) { return {0, count}; }
};

// What happens to a transfer a fault takes.
struct Fault {
    enum class Kind {
        Stall,        // answered with a STALL handshake
        NeverAnswer,  // stays pending until the host cancels it
        Delay,        // answered `delay` later than usual
        Status,       // answered with `status` and no data
        Short,        // IN data cut to `length` bytes; OUT: only `length` bytes taken
        Halt,         // the endpoint halts: this and every transfer stall until CLEAR_FEATURE(ENDPOINT_HALT)
        Disconnect,   // the device leaves the bus
        Reenumerate,  // the device leaves and `replacement` arrives on the port
    };
    using ReplacementFactory = std::function<std::shared_ptr<usb::DeviceModel>()>;

    Kind kind = Kind::Stall;
    sim::Duration delay{0};
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;
    // Reenumerate: makes the arriving device; none, or one returning null,
    // brings the same device back.
    ReplacementFactory replacement;
    // Disconnect and Reenumerate: the transfer is answered as usual first
    // (a reboot command is acknowledged); otherwise the device vanishes
    // while it is in flight and the bus fails it.
    bool answerFirst = false;

    static Fault stall();
    static Fault neverAnswer();
    static Fault late(sim::Duration extra);
    static Fault withStatus(USBD_STATUS status);
    static Fault shortAnswer(ULONG length);
    static Fault halt();
    static Fault disconnect(bool answerFirst = false);
    static Fault reenumerate(std::shared_ptr<usb::DeviceModel> replacement, bool answerFirst = true);
    static Fault reenumerateWith(ReplacementFactory factory, bool answerFirst = true);
};

using FaultId = std::uint64_t;

// What the plan decided for one transfer.
struct FaultDecision {
    // Stall, NeverAnswer, Status or Halt: how the transfer ends instead of
    // the usual answer (the first matching one wins).
    std::optional<Fault> outcome;
    // Disconnect or Reenumerate (the first matching one wins).
    std::optional<Fault> departure;
    sim::Duration extraDelay{0};
    // The shortest Short length that applied.
    std::optional<ULONG> shortLength;

    // The usual answer is sent (possibly changed by delay and short).
    bool answered() const { return !outcome && (!departure || departure->answerFirst); }
};

class FaultPlan {
public:
    FaultId add(Match match, Fault fault, Occurrence occurrence);
    void remove(FaultId id);
    void clear();
    // How many transfers fault `id` took so far.
    std::uint64_t hits(FaultId id) const;

    // Counts `transfer` against every matching fault, in the order they
    // were added, and combines the ones that take it.
    FaultDecision decide(const usb::Transfer& transfer);

private:
    struct Rule {
        FaultId id;
        Match match;
        Fault fault;
        Occurrence occurrence;
        std::uint64_t seen = 0;
        std::uint64_t taken = 0;
    };

    std::vector<Rule> rules_;
    FaultId nextId_ = 1;
};

}  // namespace devices
