/*
 * Simulates a USB device driven by a host port. submit() records each transfer and checks the
 * fault table. It then does one of four things: answers at once, parks an IN transfer on its
 * endpoint's waiting list, hands a control or OUT transfer to the model (whose reply may be
 * deferred and later answered), or leaves it unanswered. Answers are collected as completions
 * while mutex_ is held, and deliver() passes them to the port only after the lock is released; the
 * port and the model are likewise called outside the lock. Each IN packet carries a per-endpoint
 * index, so a packet the host refuses or cancels goes back into its place in the queue.
 */
#include "devices/usb_device.h"

#include <algorithm>
#include <stdexcept>

namespace devices {

namespace {

// Non-control transfers are classed by direction only. Control transfers are classed by the type
// bits of their setup packet, and any type that is neither standard nor class counts as vendor.
// The result indexes delays_.
RequestKind kindOf(const usb::Transfer& transfer) {
    if (transfer.type != usb::EndpointType::Control) return transfer.isIn() ? RequestKind::DataIn : RequestKind::DataOut;
    switch (requestTypeOf(transfer.setup)) {
        case RequestType::Standard:
            return RequestKind::Standard;
        case RequestType::Class:
            return RequestKind::Class;
        default:
            return RequestKind::Vendor;
    }
}

bool isData(const usb::Transfer& transfer) {
    return transfer.type == usb::EndpointType::Bulk || transfer.type == usb::EndpointType::Interrupt;
}

}  // namespace

// The descriptor is built once from the description. setConfigurationBytes can override what
// configurationDescriptor returns, but the built bytes are kept.
UsbDevice::UsbDevice(DeviceDescription description)
    : description_(std::move(description)), builtConfiguration_(buildConfigurationDescriptor(description_.configuration)) {}

UsbDevice::~UsbDevice() = default;

std::vector<UCHAR> UsbDevice::configurationDescriptor() const {
    std::lock_guard lock(mutex_);
    // Raw bytes set by setConfigurationBytes take precedence over the built descriptor.
    return rawConfiguration_ ? *rawConfiguration_ : builtConfiguration_;
}

// ---------------------------------------------------------------------------
// The port

void UsbDevice::attached(usb::HostPort& port) {
    std::lock_guard lock(mutex_);
    port_ = &port;
    connected_ = true;
    ++counters_.attaches;
    // Powered up: unconfigured. Packets queued while off the bus stay, so a
    // model can have data ready before it is plugged in.
    resetDeviceStateLocked();
}

void UsbDevice::detached() {
    std::lock_guard lock(mutex_);
    port_ = nullptr;
    connected_ = false;
    powerOffLocked();
}

// Both fields are needed: disconnect() and reenumerate() drop connected_ at once, while port_
// stays set until the port calls detached().
bool UsbDevice::connected() const {
    std::lock_guard lock(mutex_);
    return port_ && connected_;
}

sim::Time UsbDevice::now() const {
    usb::HostPort* port;
    {
        std::lock_guard lock(mutex_);
        port = port_;
    }
    // The pointer is copied under the lock and the port is asked without it; with no port the time
    // is zero.
    return port ? port->now() : sim::Time{0};
}

void UsbDevice::disconnect() {
    usb::HostPort* port;
    {
        std::lock_guard lock(mutex_);
        // Only the first call acts. A repeated call, or one made after detach, returns without
        // calling the port.
        if (!port_ || !connected_) return;
        port = port_;
        connected_ = false;
        powerOffLocked();
    }
    // The lock is released first, so any call the port makes back into this device does not block
    // on mutex_.
    port->disconnect();
}

void UsbDevice::reenumerate(std::shared_ptr<usb::DeviceModel> replacement) {
    usb::HostPort* port;
    {
        std::lock_guard lock(mutex_);
        if (!port_ || !connected_) return;
        port = port_;
        // Cleared before the call: the port may detach and, for the same
        // device, attach again from inside it.
        connected_ = false;
        powerOffLocked();
    }
    port->reenumerate(std::move(replacement));
}

void UsbDevice::leave(const Fault& departure) {
    if (departure.kind == Fault::Kind::Disconnect) {
        disconnect();
    } else {
        // A departure without a replacement factory passes nullptr to the port.
        reenumerate(departure.replacement ? departure.replacement() : nullptr);
    }
}

void UsbDevice::portReset() {
    {
        std::lock_guard lock(mutex_);
        ++counters_.portResets;
        resetDeviceStateLocked();
        // The device's buffers go with the reset; the host's transfers are
        // the bus's to cancel.
        for (auto& [address, endpoint] : endpoints_) endpoint.queued.clear();
    }
    // The model hook runs after the lock is released, so it can call back into the device.
    onPortReset();
}

// Waiting lists and queued packets are left alone here: attached() keeps them, and portReset()
// clears only the queued packets.
void UsbDevice::resetDeviceStateLocked() {
    configuration_ = 0;
    alternates_.clear();
    remoteWakeup_ = false;
    for (auto& [address, endpoint] : endpoints_) endpoint.halted = false;
}

// Halt flags and packet indices survive; attached() clears the halts through
// resetDeviceStateLocked.
void UsbDevice::powerOffLocked() {
    // The host's transfers are the bus's to fail; the device's buffers are gone.
    for (auto& [address, endpoint] : endpoints_) {
        endpoint.waiting.clear();
        endpoint.queued.clear();
    }
    deferred_.clear();
    neverAnswered_.clear();
}

// ---------------------------------------------------------------------------
// Transfers

UsbDevice::AnswerPlan UsbDevice::planFor(const usb::Transfer& transfer, const FaultDecision& decision) const {
    AnswerPlan plan;
    plan.id = transfer.id;
    // The delay is the per-kind base from setDelay plus whatever the fault adds.
    plan.delay = delays_[size_t(kindOf(transfer))] + decision.extraDelay;
    plan.shortLength = decision.shortLength;
    plan.in = transfer.isIn();
    // Only control IN answers are capped at wLength; data IN answers are capped only by a fault's
    // short length.
    if (transfer.type == usb::EndpointType::Control && plan.in) plan.controlLength = transfer.setup.wLength;
    plan.outLength = transfer.out.size();
    // Only data transfers get an endpoint; answerLocked needs an endpoint other than 0 to track a
    // data IN packet.
    if (transfer.type != usb::EndpointType::Control) plan.endpoint = transfer.endpoint;
    return plan;
}

void UsbDevice::answerLocked(const AnswerPlan& plan, usb::TransferResult result, Completions& out,
                             std::optional<std::uint64_t> packetIndex) {
    // Only a successful, non-empty data IN answer becomes an in-flight packet. Its bytes are
    // copied before any truncation, so a refused packet returns whole.
    const bool dataIn = plan.in && plan.endpoint != 0 && USBD_SUCCESS(result.status) && !result.in.empty();
    std::vector<UCHAR> packet;
    if (dataIn) packet = result.in;
    if (plan.in) {
        if (plan.controlLength && result.in.size() > *plan.controlLength) result.in.resize(*plan.controlLength);
        if (plan.shortLength && result.in.size() > *plan.shortLength) result.in.resize(*plan.shortLength);
    } else {
        // The accepted count is the model's figure, or the whole transfer if none is given. It is
        // capped at the bytes sent and then at the fault's short length. For example, 100 bytes
        // sent, a model figure of 120 and a shortLength of 40 give 40.
        ULONG taken = std::min<ULONG>(result.outAccepted.value_or(ULONG(plan.outLength)), ULONG(plan.outLength));
        if (plan.shortLength) taken = std::min(taken, *plan.shortLength);
        // The count is set only when the model or a fault supplied one; left empty, it means
        // everything was taken.
        if (result.outAccepted || plan.shortLength) result.outAccepted = taken;
    }
    // Off the bus nothing reaches the host; the bus fails the transfer.
    if (!port_ || !connected_) return;
    ++counters_.answered;
    if (auto* recorded = recordOfLocked(plan.id)) {
        recorded->answerStatus = result.status;
        if (plan.in)
            recorded->answerLength = result.in.size();
        else
            recorded->answerLength = USBD_SUCCESS(result.status) ? result.outAccepted.value_or(ULONG(plan.outLength)) : 0;
    }
    if (dataIn) {
        // A packet taken from the queue or returned after a refusal keeps its original index;
        // otherwise the endpoint's next index is used.
        const std::uint64_t index = packetIndex ? *packetIndex : endpoints_[plan.endpoint].nextIndex++;
        // The packet is held here until deliver() learns whether the port took it.
        answersInFlight_[plan.id] = InFlightPacket{plan.endpoint, index, std::move(packet)};
    }
    out.push_back(Completion{port_, plan.id, std::move(result), plan.delay});
}

void UsbDevice::deliver(Completions& completions) {
    // This is an indexed loop because returnPacketLocked may append completions mid-loop; those
    // appended completions are delivered in this same pass.
    for (std::size_t i = 0; i < completions.size(); ++i) {
        const usb::TransferId id = completions[i].id;
        // complete() is called without mutex_ held, and the lock is taken only for the bookkeeping
        // after it.
        const bool taken =
            completions[i].port->complete(id, std::move(completions[i].result), completions[i].delay);
        std::lock_guard lock(mutex_);
        // Refused (the host gave the transfer up meanwhile): the packet is
        // still the device's, first in line (or the answer of a transfer
        // waiting for it, delivered in this same loop).
        if (!taken) returnPacketLocked(id, completions);
        // Whether taken or returned, the answer is no longer in flight.
        answersInFlight_.erase(id);
    }
    completions.clear();
}

void UsbDevice::returnPacketLocked(usb::TransferId id, Completions& out) {
    // Only data IN answers are tracked, so for any other id nothing happens.
    auto inFlight = answersInFlight_.find(id);
    if (inFlight == answersInFlight_.end()) return;
    InFlightPacket returned = std::move(inFlight->second);
    answersInFlight_.erase(inFlight);
    if (auto* recorded = recordOfLocked(id)) {
        recorded->answerStatus.reset();
        recorded->answerLength = 0;
    }
    // The returned answer no longer counts; if it is re-sent below, answerLocked counts it again.
    --counters_.answered;
    auto& state = endpoints_[returned.endpoint];
    if (!state.halted && !state.waiting.empty() && port_ && connected_) {
        // Someone waits, so nothing is queued: this packet is next.
        AnswerPlan plan = state.waiting.front();
        state.waiting.pop_front();
        answerLocked(plan, usb::TransferResult::data(std::move(returned.packet)), out, returned.index);
    } else {
        // The packet goes in before the first one with a higher index, so the queue stays ordered:
        // returning 5 to a queue of 4, 6, 7 gives 4, 5, 6, 7.
        auto place = std::find_if(state.queued.begin(), state.queued.end(),
                                  [&](const QueuedPacket& queued) { return queued.index > returned.index; });
        state.queued.insert(place, QueuedPacket{returned.index, std::move(returned.packet)});
    }
}

RecordedTransfer* UsbDevice::recordOfLocked(usb::TransferId id) {
    // Answers mostly concern recent transfers: search from the newest.
    for (auto it = record_.rbegin(); it != record_.rend(); ++it)
        if (it->transfer.id == id) return &*it;
    return nullptr;
}

bool UsbDevice::endpointActiveLocked(UCHAR endpoint) const {
    // The default pipe is active in both directions, whatever the configuration.
    if ((endpoint & 0x7F) == 0) return true;
    // While unconfigured, no data endpoint exists.
    if (configuration_ == 0) return false;
    for (const auto& interface : description_.configuration.interfaces) {
        auto alt = alternates_.find(interface.number);
        const auto* alternate =
            description_.configuration.findAlternate(interface.number, alt == alternates_.end() ? 0 : alt->second);
        if (!alternate) continue;
        for (const auto& e : alternate->endpoints)
            if (e.address == endpoint) return true;
    }
    return false;
}

void UsbDevice::submit(const usb::Transfer& transfer) {
    // now() takes mutex_ itself, so the time is read before locking.
    sim::Time at = now();
    Completions completions;
    std::optional<Fault> departure;
    AnswerPlan plan;
    bool needsModel = false;
    bool askForIn = false;
    Reply::Then then = Reply::Then::Stay;
    std::shared_ptr<usb::DeviceModel> replacement;
    {
        std::lock_guard lock(mutex_);
        RecordedTransfer recorded;
        recorded.transfer = transfer;
        recorded.at = at;
        // Every transfer is recorded, even one that reaches a device already off the bus.
        record_.push_back(std::move(recorded));
        // The record keeps at most recordLimit_ entries and drops the oldest first.
        if (record_.size() > recordLimit_) record_.pop_front();
        ++counters_.submitted;
        // The bus fails what reaches a device that has left; nothing to answer.
        if (!port_ || !connected_) return;

        // Faults are checked before any endpoint state, so a matching fault overrides halts,
        // inactive endpoints and queued packets.
        FaultDecision decision = faults_.decide(transfer);
        plan = planFor(transfer, decision);
        departure = decision.departure;
        if (departure && !departure->answerFirst) {
            // Gone while the transfer was on its way: the bus fails it.
        } else if (decision.outcome) {
            switch (decision.outcome->kind) {
                case Fault::Kind::NeverAnswer:
                    // This id is only counted by unansweredTransfers; it is forgotten on cancel or
                    // power off.
                    neverAnswered_.insert(transfer.id);
                    break;
                case Fault::Kind::Status: {
                    usb::TransferResult result;
                    result.status = decision.outcome->status;
                    answerLocked(plan, std::move(result), completions);
                    break;
                }
                case Fault::Kind::Halt:
                    // The default pipe has no halt to keep: a control
                    // request just stalls.
                    if (isData(transfer)) haltLocked(transfer.endpoint, completions);
                    answerLocked(plan, usb::TransferResult::stall(), completions);
                    break;
                default:
                    answerLocked(plan, usb::TransferResult::stall(), completions);
                    break;
            }
        } else if (isData(transfer)) {
            auto& endpoint = endpoints_[transfer.endpoint];
            // This is checked before the halt flag, so an endpoint outside the current
            // configuration answers not-responding even when it is halted.
            if (!endpointActiveLocked(transfer.endpoint)) {
                // No such endpoint in the configuration the device is in:
                // nothing answers the token.
                usb::TransferResult result;
                result.status = USBD_STATUS_DEV_NOT_RESPONDING;
                answerLocked(plan, std::move(result), completions);
            } else if (endpoint.halted) {
                answerLocked(plan, usb::TransferResult::stall(), completions);
            } else if (!transfer.isIn()) {
                // OUT data goes to onOut later, outside the lock.
                needsModel = true;
            } else if (!endpoint.queued.empty()) {
                QueuedPacket queued = std::move(endpoint.queued.front());
                endpoint.queued.pop_front();
                // A packet queued with a later readyAt delays this answer by the difference.
                plan.delay += waitForReady(queued.readyAt, at);
                answerLocked(plan, usb::TransferResult::data(std::move(queued.packet)), completions, queued.index);
            } else {
                // With no packet ready, the transfer waits for queueIn or a returned packet, and
                // the model is told once the lock is released.
                endpoint.waiting.push_back(plan);
                askForIn = true;
            }
        } else if (transfer.type == usb::EndpointType::Control) {
            needsModel = true;
        } else {
            // Isochronous endpoints are not modelled.
            answerLocked(plan, usb::TransferResult::stall(), completions);
        }
    }

    if (needsModel) {
        Reply reply;
        if (transfer.type == usb::EndpointType::Control) {
            // A control request nobody handles stalls, while OUT data nobody handles is accepted.
            reply = dispatchControl(transfer);
            if (reply.kind == Reply::Kind::NotHandled) reply = Reply::stall();
        } else {
            reply = onOut(transfer.endpoint, transfer.out);
            if (reply.kind == Reply::Kind::NotHandled) reply = Reply::ok();
        }
        std::lock_guard lock(mutex_);
        auto* recorded = recordOfLocked(transfer.id);
        // The model ran without the lock, so the host may have cancelled the transfer in the
        // meantime.
        bool stillWaiting = recorded && !recorded->cancelled && !recorded->answerStatus;
        if (reply.kind == Reply::Kind::Deferred) {
            // A deferred reply is remembered only if the transfer still waits and the device is
            // still on the bus; otherwise answer() will ignore it.
            if (stillWaiting && connected_) deferred_[transfer.id] = plan;
        } else {
            plan.delay += reply.extraDelay;
            answerLocked(plan, std::move(reply.result), completions);
            // A request from the model to leave is acted on only after its answer has been
            // delivered below.
            then = reply.then;
            replacement = std::move(reply.replacement);
        }
    }

    // Answers go out before any departure, while the device still counts as connected.
    deliver(completions);
    // In its place among the waiting transfers, so a packet the model
    // queues now goes to the oldest one.
    if (askForIn) onInWaiting(transfer.endpoint);
    if (departure) {
        // A fault's departure takes precedence over any departure the model's reply asked for.
        leave(*departure);
    } else if (then == Reply::Then::Reenumerate) {
        // The answer is on its way: the bus completes it, not fails it.
        reenumerate(std::move(replacement));
    } else if (then == Reply::Then::Disconnect) {
        disconnect();
    }
}

// Tries, in order: a handler registered with handle() for the exact type, recipient and request,
// then onControl, then standardRequest for standard requests only. Each earlier step passes by
// returning NotHandled.
Reply UsbDevice::dispatchControl(const usb::Transfer& transfer) {
    ControlHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find({requestTypeOf(transfer.setup), recipientOf(transfer.setup), transfer.setup.bRequest});
        // The handler is copied so it can run outside the lock and call back into the device.
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
        Reply reply = handler(transfer);
        if (reply.kind != Reply::Kind::NotHandled) return reply;
    }
    Reply reply = onControl(transfer);
    if (reply.kind != Reply::Kind::NotHandled) return reply;
    if (requestTypeOf(transfer.setup) == RequestType::Standard) return standardRequest(transfer);
    return Reply::notHandled();
}

// Completes a transfer whose reply was deferred. Ids that are unknown, already answered, cancelled
// or dropped by power off are ignored.
void UsbDevice::answer(usb::TransferId id, usb::TransferResult result, sim::Duration extraDelay) {
    Completions completions;
    {
        std::lock_guard lock(mutex_);
        auto it = deferred_.find(id);
        if (it == deferred_.end()) return;
        AnswerPlan plan = it->second;
        deferred_.erase(it);
        plan.delay += extraDelay;
        answerLocked(plan, std::move(result), completions);
    }
    deliver(completions);
}

void UsbDevice::cancelled(usb::TransferId id) {
    Completions completions;
    {
        std::lock_guard lock(mutex_);
        // A cancel is counted even for an id the device never saw.
        ++counters_.cancels;
        auto* recorded = recordOfLocked(id);
        if (recorded != nullptr) recorded->cancelled = true;
        neverAnswered_.erase(id);
        deferred_.erase(id);
        // A transfer still waiting for a packet just leaves its waiting list.
        for (auto& [address, endpoint] : endpoints_)
            std::erase_if(endpoint.waiting, [&](const AnswerPlan& p) { return p.id == id; });
        // Answered, but the host cancelled before it took the data.
        returnPacketLocked(id, completions);
    }
    deliver(completions);
}

// ---------------------------------------------------------------------------
// Endpoints

std::uint64_t UsbDevice::queueIn(UCHAR endpoint, std::vector<UCHAR> packet) {
    return queueIn(endpoint, std::move(packet), sim::Time{0});
}

std::uint64_t UsbDevice::queueIn(UCHAR endpoint, std::vector<UCHAR> packet, sim::Time readyAt) {
    // OUT addresses are rejected before any state changes.
    if (!USB_ENDPOINT_DIRECTION_IN(endpoint)) throw std::invalid_argument("queueIn needs an IN endpoint address");
    // The port is asked outside the lock, as every port call is.
    const sim::Time at = readyAt == sim::Time{0} ? sim::Time{0} : now();
    Completions completions;
    std::uint64_t index = 0;
    {
        std::lock_guard lock(mutex_);
        auto& state = endpoints_[endpoint];
        // The index is taken whether the packet is sent now or queued, so indices follow the order
        // of queueIn calls.
        index = state.nextIndex++;
        // If a transfer is waiting, the oldest one takes the packet at once; a halted or off-bus
        // endpoint queues it instead.
        if (!state.halted && !state.waiting.empty() && port_ && connected_) {
            AnswerPlan plan = state.waiting.front();
            state.waiting.pop_front();
            plan.delay += waitForReady(readyAt, at);
            answerLocked(plan, usb::TransferResult::data(std::move(packet)), completions, index);
        } else {
            state.queued.push_back(QueuedPacket{index, std::move(packet), readyAt});
        }
    }
    deliver(completions);
    return index;
}

// For example, a readyAt of 150 with now at 100 gives 50; a time already past gives 0.
sim::Duration UsbDevice::waitForReady(sim::Time readyAt, sim::Time now) {
    return readyAt > now ? readyAt - now : sim::Duration{0};
}

size_t UsbDevice::queuedIn(UCHAR endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.queued.size();
}

std::uint64_t UsbDevice::oldestQueuedIn(UCHAR endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end()) return 0;
    // With nothing queued this is the index the next queueIn will get; an endpoint never used
    // gives 0.
    return it->second.queued.empty() ? it->second.nextIndex : it->second.queued.front().index;
}

size_t UsbDevice::pendingIn(UCHAR endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.waiting.size();
}

void UsbDevice::haltEndpoint(UCHAR endpoint) {
    Completions completions;
    {
        std::lock_guard lock(mutex_);
        haltLocked(endpoint, completions);
    }
    deliver(completions);
}

void UsbDevice::haltLocked(UCHAR endpoint, Completions& out) {
    auto& state = endpoints_[endpoint];
    state.halted = true;
    // Every waiting IN transfer is answered with a stall, and later transfers stall in submit()
    // until the flag is cleared. Queued packets stay.
    auto waiting = std::move(state.waiting);
    // Clearing puts the moved-from deque in a known empty state.
    state.waiting.clear();
    for (const auto& plan : waiting) answerLocked(plan, usb::TransferResult::stall(), out);
}

bool UsbDevice::isHalted(UCHAR endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

// ---------------------------------------------------------------------------
// Configuration by the model and the test

void UsbDevice::setConfigurationBytes(std::vector<UCHAR> bytes) {
    std::lock_guard lock(mutex_);
    rawConfiguration_ = std::move(bytes);
}

void UsbDevice::setDescriptorBytes(UCHAR type, UCHAR index, std::vector<UCHAR> bytes) {
    std::lock_guard lock(mutex_);
    // The bytes are keyed by type and index, so a later call for the same pair replaces them.
    descriptorOverrides_[{type, index}] = std::move(bytes);
}

void UsbDevice::setInterfaceDescriptor(UCHAR interface, UCHAR type, UCHAR index, std::vector<UCHAR> bytes) {
    std::lock_guard lock(mutex_);
    interfaceDescriptors_[{interface, type, index}] = std::move(bytes);
}

void UsbDevice::handle(RequestType type, Recipient recipient, UCHAR bRequest, ControlHandler handler) {
    std::lock_guard lock(mutex_);
    // Registering again for the same key replaces the earlier handler.
    handlers_[{type, recipient, bRequest}] = std::move(handler);
}

void UsbDevice::setDelay(RequestKind kind, sim::Duration delay) {
    std::lock_guard lock(mutex_);
    // delays_ is indexed by RequestKind, the same index planFor reads.
    delays_[size_t(kind)] = delay;
}

FaultId UsbDevice::addFault(Match match, Fault fault, Occurrence occurrence) {
    std::lock_guard lock(mutex_);
    return faults_.add(std::move(match), std::move(fault), occurrence);
}

void UsbDevice::removeFault(FaultId id) {
    std::lock_guard lock(mutex_);
    faults_.remove(id);
}

void UsbDevice::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::uint64_t UsbDevice::faultHits(FaultId id) const {
    std::lock_guard lock(mutex_);
    return faults_.hits(id);
}

size_t UsbDevice::unansweredTransfers() const {
    std::lock_guard lock(mutex_);
    return neverAnswered_.size();
}

// ---------------------------------------------------------------------------
// State and record

UCHAR UsbDevice::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

std::optional<UCHAR> UsbDevice::alternateSetting(UCHAR interface) const {
    std::lock_guard lock(mutex_);
    // No answer while unconfigured or for an interface the description lacks; a known interface
    // never set reports 0.
    if (configuration_ == 0 || !description_.configuration.findInterface(interface)) return std::nullopt;
    auto it = alternates_.find(interface);
    return it == alternates_.end() ? UCHAR(0) : it->second;
}

bool UsbDevice::remoteWakeupEnabled() const {
    std::lock_guard lock(mutex_);
    return remoteWakeup_;
}

std::vector<RecordedTransfer> UsbDevice::transfers() const {
    std::lock_guard lock(mutex_);
    return {record_.begin(), record_.end()};
}

std::vector<RecordedTransfer> UsbDevice::transfers(const Match& match) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedTransfer> out;
    for (const auto& r : record_)
        if (match.matches(r.transfer)) out.push_back(r);
    return out;
}

size_t UsbDevice::count(const Match& match) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(record_.begin(), record_.end(), [&](const auto& r) { return match.matches(r.transfer); }));
}

std::vector<std::vector<UCHAR>> UsbDevice::outData(UCHAR endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<UCHAR>> out;
    for (const auto& r : record_)
        if (isData(r.transfer) && r.transfer.endpoint == endpoint && !r.transfer.isIn()) out.push_back(r.transfer.out);
    return out;
}

DeviceCounters UsbDevice::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void UsbDevice::clearRecord() {
    std::lock_guard lock(mutex_);
    record_.clear();
}

void UsbDevice::setRecordLimit(size_t limit) {
    std::lock_guard lock(mutex_);
    // A limit of 0 is raised to 1, and the oldest entries are dropped at once to fit.
    recordLimit_ = std::max<size_t>(limit, 1);
    while (record_.size() > recordLimit_) record_.pop_front();
}

}  // namespace devices
