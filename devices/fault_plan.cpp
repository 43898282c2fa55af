/*
 * Builds Match and Fault values and keeps FaultPlan rules in add order, each with an occurrence
 * window and two counters. `decide` runs every rule over a transfer and merges the faults taken
 * into one decision: the first outcome fault, the first departure, the sum of delays and the
 * smallest short length. All rules that match advance their counters, even after an earlier rule
 * has set the outcome.
 */
#include "devices/fault_plan.h"

#include <algorithm>

namespace devices {

namespace {

Match controlMatch(RequestType type, UCHAR bRequest) {
    Match m = Match::control();
    m.requestType = type;
    m.bRequest = bRequest;
    return m;
}

Fault faultOf(Fault::Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
}

}  // namespace

Match Match::control() {
    Match m;
    m.type = usb::EndpointType::Control;
    return m;
}

Match Match::standard(UCHAR bRequest) { return controlMatch(RequestType::Standard, bRequest); }
Match Match::classRequest(UCHAR bRequest) { return controlMatch(RequestType::Class, bRequest); }
Match Match::vendor(UCHAR bRequest) { return controlMatch(RequestType::Vendor, bRequest); }

Match Match::endpointAddress(UCHAR address) {
    Match m;
    m.endpoint = address;
    return m;
}

// Each `with…` and `…Only` builder returns a changed copy, so a base match can be reused.
Match Match::withValue(USHORT value) const {
    Match m = *this;
    m.wValue = value;
    return m;
}

Match Match::withIndex(USHORT index) const {
    Match m = *this;
    m.wIndex = index;
    return m;
}

Match Match::withRecipient(Recipient value) const {
    Match m = *this;
    m.recipient = value;
    return m;
}

Match Match::inOnly() const {
    Match m = *this;
    m.in = true;
    return m;
}

Match Match::outOnly() const {
    Match m = *this;
    m.in = false;
    return m;
}

// Unset fields match anything, so an empty match takes every transfer. An endpoint filter never
// matches control transfers, and any setup field set rejects non-control transfers.
bool Match::matches(const usb::Transfer& transfer) const {
    bool control = transfer.type == usb::EndpointType::Control;
    if (type && *type != transfer.type) return false;
    if (in && *in != transfer.isIn()) return false;
    if (endpoint && (control || *endpoint != transfer.endpoint)) return false;
    bool setupFields = requestType || recipient || bRequest || wValue || wIndex;
    if (!setupFields) return true;
    if (!control) return false;
    const auto& setup = transfer.setup;
    return (!requestType || *requestType == requestTypeOf(setup)) && (!recipient || *recipient == recipientOf(setup)) &&
           (!bRequest || *bRequest == setup.bRequest) && (!wValue || *wValue == setup.wValue) &&
           (!wIndex || *wIndex == setup.wIndex);
}

Fault Fault::stall() { return faultOf(Kind::Stall); }
Fault Fault::neverAnswer() { return faultOf(Kind::NeverAnswer); }
Fault Fault::halt() { return faultOf(Kind::Halt); }

Fault Fault::late(sim::Duration extra) {
    Fault f = faultOf(Kind::Delay);
    f.delay = extra;
    return f;
}

Fault Fault::withStatus(USBD_STATUS status) {
    Fault f = faultOf(Kind::Status);
    f.status = status;
    return f;
}

Fault Fault::shortAnswer(ULONG length) {
    Fault f = faultOf(Kind::Short);
    f.length = length;
    return f;
}

Fault Fault::disconnect(bool answerFirst) {
    Fault f = faultOf(Kind::Disconnect);
    f.answerFirst = answerFirst;
    return f;
}

// The factory returns the same replacement every time it is called.
Fault Fault::reenumerate(std::shared_ptr<usb::DeviceModel> replacement, bool answerFirst) {
    return reenumerateWith([replacement] { return replacement; }, answerFirst);
}

Fault Fault::reenumerateWith(ReplacementFactory factory, bool answerFirst) {
    Fault f = faultOf(Kind::Reenumerate);
    f.replacement = std::move(factory);
    f.answerFirst = answerFirst;
    return f;
}

// Ids keep rising from `nextId_`, so a removed id is never reused. Both counters start at 0.
FaultId FaultPlan::add(Match match, Fault fault, Occurrence occurrence) {
    FaultId id = nextId_++;
    rules_.push_back(Rule{id, std::move(match), std::move(fault), occurrence, 0, 0});
    return id;
}

void FaultPlan::remove(FaultId id) {
    std::erase_if(rules_, [&](const Rule& r) { return r.id == id; });
}

void FaultPlan::clear() { rules_.clear(); }

// An unknown or removed id reports 0.
std::uint64_t FaultPlan::hits(FaultId id) const {
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id; });
    return it == rules_.end() ? 0 : it->taken;
}

FaultDecision FaultPlan::decide(const usb::Transfer& transfer) {
    FaultDecision decision;
    for (auto& rule : rules_) {
        if (!rule.match.matches(transfer)) continue;
        // `seen` counts every match, even past the limit. With skip 1 and limit 2, matches 2 and 3
        // are taken, and match 1 and matches 4 onward are not.
        ++rule.seen;
        if (rule.seen <= rule.occurrence.skip) continue;
        if (rule.occurrence.limit != 0 && rule.taken >= rule.occurrence.limit) continue;
        ++rule.taken;
        const Fault& fault = rule.fault;
        switch (fault.kind) {
            case Fault::Kind::Stall:
            case Fault::Kind::NeverAnswer:
            case Fault::Kind::Status:
            case Fault::Kind::Halt:
                // Outcome faults in later rules are still counted as taken, though the first one
                // decides.
                if (!decision.outcome) decision.outcome = fault;
                break;
            case Fault::Kind::Disconnect:
            case Fault::Kind::Reenumerate:
                if (!decision.departure) decision.departure = fault;
                break;
            case Fault::Kind::Delay:
                // Delays from every rule taken add up.
                decision.extraDelay += fault.delay;
                break;
            case Fault::Kind::Short:
                // The smallest length from any rule taken wins.
                decision.shortLength = std::min(decision.shortLength.value_or(fault.length), fault.length);
                break;
        }
    }
    return decision;
}

}  // namespace devices
