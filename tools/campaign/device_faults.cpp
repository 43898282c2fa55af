/*
 * Draws and arms one device fault at a time on a fleet device, chosen by the role it plays. arm
 * sends about half of the sector storage's and display module's draws to their own emulator knobs,
 * and the rest, like every other device's, to a one-shot fault in the device's transfer fault
 * plan. Sector knobs persist, so the storage they changed is kept in changedStorage_ until
 * endCycle puts it back. clearAll also empties every present device's fault plan and module faults
 * before the end checks. Every choice comes from the shared Random, so the order of the draws is
 * part of what a seed reproduces.
 */
#include "tools/campaign/device_faults.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "devices/display_module_device.h"
#include "devices/fault_plan.h"
#include "devices/sector_storage_device.h"
#include "tools/campaign/device_operations.h"

namespace campaign {
namespace {

using namespace std::chrono_literals;
using devices::ModuleAnswerFault;
using devices::SectorAckBehaviour;
using devices::SectorReadBehaviour;

// A read of up to 2048 bytes comes in at most this many data packets.
constexpr std::uint64_t kReadPackets = 36;

// Sectors no application of the campaign writes: an acknowledgement naming
// one is another write's to the driver, or none's.
USHORT drawForeignSector(Random& random) {
    // Picks base 0x300 or 0x400 with two outcomes, then adds a draw over 0x100 values, so the
    // sector comes from one of two separate ranges.
    return draw(random, 2) == 0 ? USHORT(0x300 + draw(random, 0x100)) : USHORT(0x400 + draw(random, 0x100));
}

// One or two indexes, each drawn on its own over the kReadPackets packets, so both may name the
// same packet.
std::vector<size_t> drawPacketIndexes(Random& random) {
    std::vector<size_t> indexes(1 + draw(random, 2));
    for (size_t& index : indexes) index = size_t(draw(random, kReadPackets));
    return indexes;
}

// The transfers a never-answered fault may take: the drivers' own class and
// vendor requests and their data transfers. A standard request (the
// configuration selected at a start, a descriptor read) is sent by the
// platform's own calls, which wait for it without a time-out, as the
// platform does: a device that never answers one is dead to every driver.
devices::Match drawDriverTransfers(Random& random) {
    // Cases 0 and 1 keep the control match but narrow it to vendor or class requests. Bulk and
    // interrupt matches set only the endpoint type, so they take any data transfer of that kind.
    devices::Match match;
    switch (draw(random, 4)) {
        case 0: match = devices::Match::control(), match.requestType = devices::RequestType::Vendor; break;
        case 1: match = devices::Match::control(), match.requestType = devices::RequestType::Class; break;
        case 2: match.type = usb::EndpointType::Bulk; break;
        default: match.type = usb::EndpointType::Interrupt; break;
    }
    return match;
}

}  // namespace

std::string DeviceFaults::arm(Role role, Random& random) {
    lab::PluggedDevice* device = fleet_.device(role);
    // An absent device still returns a name, so the run's counts record the draw.
    if (device == nullptr) return "none";
    // Half the faults of the two devices with knobs of their own are theirs.
    if (role == Role::SectorStorage && draw(random, 2) == 0) {
        if (auto storage = std::dynamic_pointer_cast<devices::SectorStorageDevice>(device->model)) {
            return armSectorFault(storage, random);
        }
    }
    // Unlike the sector branch, this one does not fall back: armModuleFault returns "none" when
    // the model is not a DisplayModuleDevice.
    if (role == Role::DisplayModule && draw(random, 2) == 0) return armModuleFault(*device, random);
    return armTransferFault(*device, random);
}

std::string DeviceFaults::armTransferFault(const lab::PluggedDevice& device, Random& random) {
    devices::Fault fault;
    // Each fault but never-answered may hit any transfer; that one is narrowed below to the
    // drivers' own requests.
    devices::Match match = devices::Match::any();
    std::string name;
    switch (draw(random, 5)) {
        case 0: fault = devices::Fault::stall(), name = "stall"; break;
        case 1: fault = devices::Fault::late(drawTime(random, 500)), name = "late"; break;
        case 2: fault = devices::Fault::withStatus(USBD_STATUS_DEV_NOT_RESPONDING), name = "error"; break;
        case 3: fault = devices::Fault::shortAnswer(ULONG(draw(random, 8))), name = "short"; break;
        default:
            fault = devices::Fault::neverAnswer(), name = "never-answered";
            match = drawDriverTransfers(random);
            break;
    }
    // One of the device's next transfers (of those kinds).
    device.usbModel()->addFault(match, fault, devices::Occurrence::nth(1 + draw(random, 20)));
    return name;
}

std::string DeviceFaults::armSectorFault(const std::shared_ptr<devices::SectorStorageDevice>& storage,
                                         Random& random) {
    // Recorded before the switch, so endCycle restores the storage in every case, including the
    // last one, which touches only the accepted-data limit.
    changedStorage_ = storage;
    SectorAckBehaviour ack;
    SectorReadBehaviour read;
    std::string name;
    switch (draw(random, 12)) {
        case 0: ack = SectorAckBehaviour::never(), name = "sector-ack-never"; break;
        case 1: {
            // Let go after up to 12 s, past the driver's wait for an
            // acknowledgement at times; newest first at times.
            ack = SectorAckBehaviour::held(), name = "sector-ack-held";
            const sim::Duration after = drawTime(random, 12000);
            const bool reverse = draw(random, 2) == 0;
            // The spawned thread holds its own shared_ptr, so the storage outlives this call and
            // any endCycle reset of changedStorage_.
            std::shared_ptr<devices::SectorStorageDevice> held = storage;
            fleet_.machine().spawn("held acknowledgements", [held, after, reverse] {
                pauseFor(after);
                // Normal acknowledgements are set back before the held ones are let go, so acks
                // produced from then on are not held again.
                held->setAckBehaviour({});
                held->releaseHeldAcks(reverse);
            });
            break;
        }
        case 2: ack.extraDelay = drawTime(random, 12000), name = "sector-ack-late"; break;
        case 3:
            // Starting at 2 keeps the status out of the two lowest values, whatever the draw.
            ack.status = USHORT(2 + draw(random, 0xFFFE));
            ack.programmed = false;
            name = "sector-program-fails";
            break;
        case 4: ack.count = USHORT(draw(random, 2048)), name = "sector-ack-count-wrong"; break;
        case 5: ack.sector = drawForeignSector(random), name = "sector-ack-sector-wrong"; break;
        case 6: read.drop = drawPacketIndexes(random), name = "sector-read-dropped"; break;
        case 7: read.duplicate = drawPacketIndexes(random), name = "sector-read-doubled"; break;
        case 8: {
            // A full permutation of packet indexes 0 to 35; std::shuffle takes Random as its
            // generator, so the order follows the seed.
            read.order.resize(kReadPackets);
            std::iota(read.order.begin(), read.order.end(), size_t{0});
            std::shuffle(read.order.begin(), read.order.end(), random);
            name = "sector-read-reordered";
            break;
        }
        case 9:
            // Misnumbered one of two ways: a whole foreign sector, or the offset shifted by 1 to
            // 64.
            if (draw(random, 2) == 0) read.sector = drawForeignSector(random);
            else read.offsetShift = USHORT(1 + draw(random, 64));
            name = "sector-read-misnumbered";
            break;
        case 10: read.silent = true, name = "sector-read-unanswered"; break;
        default:
            // This case leaves ack and read at their defaults, so the two calls below set those
            // back to normal.
            storage->setOutAccepted(ULONG(draw(random, 2048)));
            name = "sector-data-partly-taken";
            break;
    }
    // Both behaviours are written in every case, replacing whatever the storage held before.
    storage->setAckBehaviour(ack);
    storage->setReadBehaviour(std::move(read));
    return name;
}

std::string DeviceFaults::armModuleFault(const lab::PluggedDevice& device, Random& random) {
    auto model = std::dynamic_pointer_cast<devices::DisplayModuleDevice>(device.model);
    if (model == nullptr) return "none";
    namespace command = devices::module_command;
    static constexpr UCHAR kCommands[] = {command::kProbe,        command::kSetBaud,     command::kIdentity0,
                                          command::kPrepareWrite, command::kSetPosition, command::kErase,
                                          command::kWrite,        command::kRead};
    // One of the eight loader commands, chosen with equal weight.
    const UCHAR code = kCommands[draw(random, std::size(kCommands))];
    using Kind = ModuleAnswerFault::Kind;
    ModuleAnswerFault fault;
    std::string name;
    switch (draw(random, 7)) {
        case 0: fault = ModuleAnswerFault::of(code, Kind::Silent), name = "module-unanswered"; break;
        case 1: fault = ModuleAnswerFault::of(code, Kind::Refused), name = "module-refused"; break;
        case 2: fault = ModuleAnswerFault::of(code, Kind::WrongCommand), name = "module-misnamed"; break;
        case 3:
            fault = ModuleAnswerFault::of(code, Kind::Truncated, ULONG(draw(random, 4))), name = "module-cut";
            break;
        case 4:
            fault = ModuleAnswerFault::of(code, Kind::Extended, ULONG(1 + draw(random, 8))), name = "module-lengthened";
            break;
        case 5:
            fault = ModuleAnswerFault::strayFirst(code, drawBytes(random, 1, 8)), name = "module-stray-packet";
            break;
        default: fault = ModuleAnswerFault::delayed(code, drawTime(random, 3000)), name = "module-late"; break;
    }
    // One of the next few times the module hears the command.
    model->addModuleFault(fault.at(devices::Occurrence::nth(1 + draw(random, 6))));
    return name;
}

namespace {

// Resets all three knobs and lets go of any acknowledgements still held, with releaseHeldAcks's
// default order.
void restore(devices::SectorStorageDevice& storage) {
    storage.setAckBehaviour({});
    storage.setReadBehaviour({});
    storage.setOutAccepted(std::nullopt);
    storage.releaseHeldAcks();
}

}  // namespace

void DeviceFaults::endCycle() {
    if (changedStorage_ == nullptr) return;
    restore(*changedStorage_);
    // Cleared so a second endCycle in the same cycle does nothing and the reference is dropped.
    changedStorage_.reset();
}

void DeviceFaults::clearAll() {
    // Runs first so the storage changed this cycle is released even if its device is no longer
    // present.
    endCycle();
    for (Role role : kRoles) {
        const lab::PluggedDevice* device = fleet_.device(role);
        if (device == nullptr) continue;
        device->usbModel()->clearFaults();
        if (auto storage = std::dynamic_pointer_cast<devices::SectorStorageDevice>(device->model)) restore(*storage);
        if (auto module = std::dynamic_pointer_cast<devices::DisplayModuleDevice>(device->model)) {
            module->clearModuleFaults();
        }
    }
}

bool DeviceFaults::hung(const lab::PluggedDevice& device) const {
    // Any count above zero means at least one transfer is still waiting on a never-answer fault.
    return device.usbModel()->unansweredTransfers() != 0;
}

}  // namespace campaign
