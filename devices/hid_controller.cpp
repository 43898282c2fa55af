/*
 * Emulates the maker's HID controllers from a per-product fact table. It serves identification
 * feature reports in several layouts, axis-mode and other setting reports, vendor requests for
 * wheel bases and a memory read, rim identification reports and a timed stream of axis reports.
 * Tests set a HidControllerState, and the host's reports read and change the same state_ under
 * stateMutex_, with every report modeSwitch recognises logged. Feature GET answers are built by
 * identificationReport or updateDeviceState and then overlaid by putModes. SET reports go first to
 * the reboot and serial commands, then to modeSwitch.
 */
#include "devices/hid_controller.h"

#include <algorithm>

#include "driverutils/axis_mode.h"
#include "platform/core/le.h"

namespace devices {

namespace {

constexpr UCHAR kVersions = 0x56;
constexpr UCHAR kWheelType = 0x49;
constexpr UCHAR kSetWheelType = 0x53;
constexpr UCHAR kHiddenRead = 0x52;
constexpr size_t kWheelTypeAnswer = 16;
constexpr size_t kVersionsAnswer = 8;

}  // namespace

HidDeviceOptions hidControllerDeviceOptions(const HidProductFacts& facts, const HidControllerOptions& options) {
    HidDeviceOptions o;
    o.vendorId = kMakerVendorId;
    o.productId = facts.productId;
    o.bcdDevice = facts.bcdDevice;
    o.bcdUSB = facts.bcdUSB;
    o.manufacturer = options.manufacturer;
    // With productString off, the device has no product string.
    o.product = options.productString ? std::u16string(facts.product) : std::u16string();
    o.serial = options.serialString;
    o.reportDescriptor = hidReportDescriptor(facts, options.featureDataBytes);
    return o;
}

HidController::HidController(const HidProductFacts& facts, HidControllerOptions options)
    : HidDevice(hidControllerDeviceOptions(facts, options)), facts_(facts), options_(std::move(options)),
      state_(options_.state) {
    // Versions are answered only for wheel bases and only on IN. The answer is 8 bytes, with v1 at
    // bytes 1-2 and v2 at bytes 3-4, little-endian.
    handle(RequestType::Vendor, Recipient::Device, kVersions, [this](const usb::Transfer& t) {
        if (facts_.identification != HidIdentification::WheelBase || !t.isIn()) return Reply::stall();
        HidControllerState s = state();
        std::vector<UCHAR> answer(kVersionsAnswer, 0);
        core::storeLe<USHORT>(&answer[1], s.v1);
        core::storeLe<USHORT>(&answer[3], s.v2);
        return Reply::data(std::move(answer));
    });
    handle(RequestType::Vendor, Recipient::Device, kWheelType, [this](const usb::Transfer& t) {
        if (facts_.identification != HidIdentification::WheelBase || !t.isIn()) return Reply::stall();
        std::vector<UCHAR> answer(kWheelTypeAnswer, 0);
        // A wheel type set by the host or a test wins over the product's default.
        answer[7] = state().wheelType.value_or(facts_.wheelType);
        return Reply::data(std::move(answer));
    });
    handle(RequestType::Vendor, Recipient::Device, kSetWheelType, [this](const usb::Transfer& t) {
        if (facts_.identification != HidIdentification::WheelBase || t.isIn()) return Reply::stall();
        std::lock_guard lk(stateMutex_);
        // The whole wValue is logged, but only its low byte becomes the wheel type.
        wheelTypes_.push_back(t.setup.wValue);
        state_.wheelType = UCHAR(t.setup.wValue);
        return Reply::ok();
    });
    handle(RequestType::Vendor, Recipient::Device, kHiddenRead,
           [this](const usb::Transfer& t) { return vendorRead(t); });
}

HidControllerState HidController::state() const {
    std::lock_guard lk(stateMutex_);
    return state_;
}

void HidController::setState(const HidControllerState& state) {
    std::lock_guard lk(stateMutex_);
    state_ = state;
}

int HidController::serialWrites() const {
    std::lock_guard lk(stateMutex_);
    return serialWrites_;
}

int HidController::rebootCommands() const {
    std::lock_guard lk(stateMutex_);
    return reboots_;
}

std::vector<USHORT> HidController::wheelTypesSet() const {
    std::lock_guard lk(stateMutex_);
    return wheelTypes_;
}

void HidController::sendAxes(USHORT x, USHORT y, USHORT z, USHORT buttons) {
    sendInput(axesReport(x, y, z, buttons));
}

std::vector<UCHAR> HidController::axesReport(USHORT x, USHORT y, USHORT z, USHORT buttons) const {
    // Feature00 products send no report ID, so their report is one byte shorter; the others start
    // with ID 0x01. Then x, y, z and the buttons follow as little-endian words.
    std::vector<UCHAR> report(facts_.identification == HidIdentification::Feature00 ? kHidAxesReportLength - 1
                                                                                    : kHidAxesReportLength);
    size_t at = 0;
    if (facts_.identification != HidIdentification::Feature00) report[at++] = 0x01;
    for (USHORT value : {x, y, z, buttons}) {
        core::storeLe<USHORT>(&report[at], value);
        at += 2;
    }
    return report;
}

void HidController::startMotion(sim::Duration period) {
    // The port's time is read before the state's lock is taken: the state
    // lock is never held while the device's own lock is taken.
    const sim::Time at = now();
    {
        std::lock_guard lk(stateMutex_);
        // A zero or negative period is raised to 1, so successive reports get distinct due times.
        motionPeriod_ = std::max(period, sim::Duration{1});
        nextMotionAt_ = at + *motionPeriod_;
    }
    // The host's reads wait already: the first report is queued here, the
    // next ones as each read that follows finds nothing queued.
    queueMotionReport();
}

void HidController::stopMotion() {
    std::lock_guard lk(stateMutex_);
    motionPeriod_.reset();
}

void HidController::onInWaiting(UCHAR endpoint) {
    // Only reads on the interrupt IN endpoint keep the motion stream going.
    if (endpoint == kInterruptIn) queueMotionReport();
}

void HidController::queueMotionReport() {
    const sim::Time at = now();
    sim::Time readyAt{0};
    unsigned step = 0;
    {
        std::lock_guard lk(stateMutex_);
        if (!motionPeriod_) return;
        // A report is never due before now, so after a long pause the next report comes now rather
        // than as a backlog of past ones; the one after comes a period later. With period 10
        // started at time 0, the first report is due at 10 and the next at 20.
        readyAt = std::max(nextMotionAt_, at);
        nextMotionAt_ = readyAt + *motionPeriod_;
        step = motionStep_++;
    }
    // x climbs by 0x0800 per step and wraps to 0 after 32 steps in 16 bits. y mirrors it, z stays
    // at 0x8000 and a single button bit walks through 16 positions. Step 3 gives x 0x1800, y
    // 0xE7FF and buttons 0x0008.
    const USHORT x = USHORT(step * 0x0800);
    queueIn(kInterruptIn, axesReport(x, USHORT(0xFFFF - x), 0x8000, USHORT(1u << (step % 16))), readyAt);
}

void HidController::sendRimIdentification(RimKind kind, std::uint64_t serial, UCHAR idByte, size_t length) {
    // The report is built at least 4 bytes long so the header fits, then cut to `length` at the
    // end, so a short length can truncate even the header.
    std::vector<UCHAR> report(std::max<size_t>(length, 4), 0);
    report[0] = kRimReportId;
    report[1] = 0x20;
    core::storeLe<USHORT>(&report[2], USHORT(kind));
    // Rims with 32-bit serials get the serial's low 32 bits at bytes 4-7, but only when 8 bytes
    // fit. The others get the ID byte at byte 4 and the 8-byte serial from byte 5, cut where the
    // report ends.
    if (facts_.rimSerial32) {
        if (report.size() >= 8) core::storeLe<ULONG>(&report[4], ULONG(serial));
    } else {
        if (report.size() >= 5) report[4] = idByte;
        for (size_t i = 0; i < 8 && 5 + i < report.size(); ++i) report[5 + i] = UCHAR(serial >> (8 * i));
    }
    report.resize(length);
    sendInput(std::move(report));
}

std::vector<std::vector<UCHAR>> HidController::modeReports() const {
    std::lock_guard lk(stateMutex_);
    return modeReports_;
}

namespace {
// Products that answer feature 0xF1 beside their 0xF2 identification: the
// dead zone and the handedness live there.
bool answersF1Too(USHORT productId) { return productId == 0x0415 || productId == 0xB10A; }

// F1 01 00 <mode byte> or F2 4F 04 02 <mode>.
bool isAxisModeSet(std::span<const UCHAR> data) {
    // The first form needs the mode byte to be present and byte 2 to be zero. The second needs the
    // full state-set header at the start.
    if (data.size() > axis_mode::kModeValueOffset && data[0] == axis_mode::kModeReport &&
        data[1] == axis_mode::kModeSetCommand && data[2] == 0x00) {
        return true;
    }
    return data.size() >= axis_mode::kStateSetMinimumLength &&
           std::equal(std::begin(axis_mode::kStateSetHeader), std::end(axis_mode::kStateSetHeader), data.begin());
}
}  // namespace

std::vector<std::vector<UCHAR>> HidController::axisModeSets() const {
    std::lock_guard lk(stateMutex_);
    std::vector<std::vector<UCHAR>> sets;
    for (const auto& each : modeReports_) {
        if (isAxisModeSet(each)) sets.push_back(each);
    }
    return sets;
}

void HidController::putModes(UCHAR id, std::vector<UCHAR>& report) {
    std::lock_guard lk(stateMutex_);
    // Writes beyond the answer's length are skipped, so a short GET gets only the fields that fit.
    auto put = [&](size_t at, UCHAR value) {
        if (at < report.size()) report[at] = value;
    };
    if (id == 0xF1) {
        // Byte 1 is 0 for left-handed and 1 otherwise, and only on products that also answer 0xF1.
        if (answersF1Too(facts_.productId)) put(1, state_.leftHanded ? 0x00 : 0x01);
        put(4, state_.axisMode);
        put(6, state_.deadZone[0]);
        put(7, state_.deadZone[1]);
        return;
    }
    if (id != 0xF2) return;
    // A virtual-button change shows only after the lag's reads.
    if (pendingVirtualButtons_) {
        if (state_.virtualButtonsLag > 0) {
            --state_.virtualButtonsLag;
        } else {
            state_.virtualButtons = *pendingVirtualButtons_;
            pendingVirtualButtons_.reset();
        }
    }
    const std::optional<bool> vb = state_.virtualButtons;
    // An unknown virtual-button state reads 0x98 at both bytes. On gives 01 and 00; off gives 00
    // and 02.
    put(19, !vb ? 0x98 : (*vb ? 0x01 : 0x00));
    put(22, !vb ? 0x98 : (*vb ? 0x00 : 0x02));
    put(23, state_.axisMode);
    put(61, state_.throttleModeByte);
}

Reply HidController::modeSwitch(std::span<const UCHAR> data) {
    std::lock_guard lk(stateMutex_);
    // Records the report and acknowledges it. Every recognised command uses it except the
    // axis-mode set, which is recorded before its value is checked.
    auto take = [&] {
        modeReports_.emplace_back(data.begin(), data.end());
        return Reply::ok();
    };
    if (isAxisModeSet(data)) {
        // The report is logged even when it is refused below.
        modeReports_.emplace_back(data.begin(), data.end());
        // A value that is no mode is refused and changes nothing.
        const long mode = data[0] == axis_mode::kModeReport ? axis_mode::modeForValue(data[axis_mode::kModeValueOffset])
                                                           : data[axis_mode::kStateSetModeOffset] <= 1
                                                                 ? long(data[axis_mode::kStateSetModeOffset])
                                                                 : -1;
        // The F1 form's value goes through modeForValue, and the state-set form takes only 0 or 1.
        // Anything else stalls and keeps the old mode.
        if (mode < 0) return Reply::stall();
        state_.axisMode = UCHAR(mode);
        return Reply::ok();
    }
    if (data.size() >= 6 && data[0] == 0xF1 && data[1] == 0x03 && data[2] == 0x72 && data[3] == 0x02) {
        // A lost write is still acknowledged and logged, but the dead zone keeps its old bytes.
        // Each loss uses up one of deadZoneWritesLost.
        if (state_.deadZoneWritesLost > 0) {
            --state_.deadZoneWritesLost;
        } else {
            state_.deadZone[0] = data[4];
            state_.deadZone[1] = data[5];
        }
        return take();
    }
    // Acknowledged and logged without changing any state.
    if (data.size() >= 3 && data[0] == 0xF1 && data[1] == 0x04 && data[2] == 0x72) return take();
    if (data.size() >= 5 && data[0] == 0xF2 && data[1] == 0x4F && data[2] == 0x04) {
        switch (data[3]) {
            case 0x05:
                // The throttle mode changes only with the sub-bytes 24 01; shorter or other forms
                // are still acknowledged.
                if (data.size() >= 7 && data[4] == 0x24 && data[5] == 0x01) state_.throttleModeByte = data[6];
                return take();
            // 0x0C with a zero argument, or 0x0D with a non-zero one, turns virtual buttons on.
            // Either change takes effect only after the lag handled in putModes.
            case 0x0C: pendingVirtualButtons_ = data[4] == 0; return take();
            case 0x0D: pendingVirtualButtons_ = data[4] != 0; return take();
            case 0x0E: state_.leftHanded = data[4] != 0; return take();
            default: break;
        }
    }
    // Anything unrecognised is left to the base.
    return Reply::notHandled();
}

Reply HidController::identificationReport(UCHAR id, USHORT length) const {
    const HidControllerState s = state();
    std::vector<UCHAR> report(length, 0);
    // A zero-length request gets an empty answer before byte 0 is written.
    if (report.empty()) return Reply::data({});
    auto put = [&](size_t at, UCHAR value) {
        if (at < report.size()) report[at] = value;
    };
    auto putWord = [&](size_t at, USHORT value) {
        put(at, UCHAR(value));
        put(at + 1, UCHAR(value >> 8));
    };
    auto putSerial = [&](size_t at) {
        for (size_t i = 0; i < 8; ++i) put(at + i, UCHAR(s.serial >> (8 * i)));
    };
    report[0] = id;
    // Each identification layout answers only its own report ID and stalls the others; wheel bases
    // stall every ID. Fields past the requested length are cut off, so with wLength 12 the
    // IdAndSerial layout carries only the serial's first three bytes.
    switch (facts_.identification) {
        case HidIdentification::FeatureF2SerialAt8:
            if (id != 0xF2) return Reply::stall();
            putWord(1, s.w1);
            put(3, s.flags);
            putWord(4, s.w4);
            putWord(6, s.w6);
            putSerial(8);
            break;
        case HidIdentification::FeatureF2IdAndSerial:
        case HidIdentification::Rim:
            if (id != 0xF2) return Reply::stall();
            putWord(1, s.w1);
            put(3, s.flags);
            putWord(4, s.w4);
            putWord(6, s.w6);
            put(8, s.idByte);
            putSerial(9);
            break;
        case HidIdentification::FeatureF1:
            if (id != 0xF1) return Reply::stall();
            putWord(1, s.w1);
            put(3, s.idByte);
            break;
        case HidIdentification::Feature00:
            if (id != 0x00) return Reply::stall();
            // The version big-endian.
            put(3, s.flags);
            put(6, UCHAR(s.w6 >> 8));
            put(7, UCHAR(s.w6));
            break;
        case HidIdentification::WheelBase: return Reply::stall();
    }
    return Reply::data(std::move(report));
}

Reply HidController::onGetReport(HidReportType type, UCHAR id, const usb::Transfer& transfer) {
    if (type != HidReportType::Feature) return Reply::notHandled();
    if (report(type, id)) return Reply::notHandled();  // a test set this one
    if (facts_.axisMode == AxisModeKind::UpdateDeviceF2 && id == axis_mode::kStateReport) {
        return updateDeviceState(transfer.setup.wLength);
    }
    Reply answer = identificationReport(id, transfer.setup.wLength);
    // A stall or any failing status counts as not answered.
    const bool answered = answer.kind == Reply::Kind::Answer && USBD_SUCCESS(answer.result.status);
    // When their own layout refused the request, products that also answer 0xF1 get a zeroed
    // report carrying the ID, so putModes can fill it.
    if (!answered && id == 0xF1 && answersF1Too(facts_.productId)) {
        std::vector<UCHAR> bytes(transfer.setup.wLength, 0);
        if (!bytes.empty()) bytes[0] = id;
        answer = Reply::data(std::move(bytes));
    }
    // Mode fields are laid over any successful answer, but putModes acts only on 0xF1 and 0xF2.
    if (answer.kind == Reply::Kind::Answer && USBD_SUCCESS(answer.result.status)) putModes(id, answer.result.in);
    return answer;
}

Reply HidController::updateDeviceState(USHORT length) const {
    const HidControllerState s = state();
    // The report is built at least the minimum length so every fixed offset fits, then cut to the
    // requested length, so a shorter request gets a truncated state.
    std::vector<UCHAR> report(std::max<size_t>(length, axis_mode::kStateMinimumLength), 0);
    report[0] = axis_mode::kStateReport;
    core::storeLe<USHORT>(&report[1], s.deviceType);
    report[3] = s.deviceIndex;
    core::storeLe<USHORT>(&report[4], s.valueA);
    core::storeLe<USHORT>(&report[6], s.valueB);
    core::storeLe<ULONG>(&report[8], s.deviceId);
    core::storeLe<USHORT>(&report[12], s.deviceSubId);
    report[axis_mode::kStateModeOffset] = s.axisMode;
    report.resize(length);
    return Reply::data(std::move(report));
}

void HidController::switchAxisMode(UCHAR mode) {
    std::lock_guard lk(stateMutex_);
    state_.axisMode = mode;
}

UCHAR HidController::axisMode() const {
    std::lock_guard lk(stateMutex_);
    return state_.axisMode;
}

Reply HidController::vendorRead(const usb::Transfer& transfer) const {
    // Stalls on products without the read, on OUT, and when there is no room for the count byte.
    if (!facts_.vendorRead || !transfer.isIn() || transfer.setup.wLength == 0) return Reply::stall();
    const HidControllerState s = state();
    const size_t wanted = transfer.setup.wLength - 1u;
    std::vector<UCHAR> answer{UCHAR(0)};
    // wValue is the start offset into vendorMemory, and copying stops at its end. The count byte
    // is the override when set, else the number of bytes actually copied.
    for (size_t i = 0; i < wanted && transfer.setup.wValue + i < s.vendorMemory.size(); ++i) {
        answer.push_back(s.vendorMemory[transfer.setup.wValue + i]);
    }
    answer[0] = s.vendorReadCount.value_or(UCHAR(answer.size() - 1));
    return Reply::data(std::move(answer));
}

Reply HidController::reboot() {
    {
        std::lock_guard lk(stateMutex_);
        ++reboots_;
    }
    // Acknowledged first, then the device leaves the bus and what it
    // reboots into arrives on the port.
    if (options_.rebootsInto) return Reply::ok().thenReenumerate(options_.rebootsInto());
    return Reply::ok();
}

Reply HidController::onSetReport(HidReportType type, UCHAR id, std::span<const UCHAR> data) {
    if (type != HidReportType::Feature) return Reply::notHandled();
    // After the F2 ID, the bytes 9C 3A mark these commands: 01 3F reboots, and FF writes the ID
    // byte and the serial.
    if (id == 0xF2 && data.size() >= 5 && data[0] == 0xF2 && data[1] == 0x9C && data[2] == 0x3A) {
        if (data[3] == 0x01 && data[4] == 0x3F) return reboot();
        if (data[3] == 0xFF && data.size() >= 13) {
            std::lock_guard lk(stateMutex_);
            // Counted before the ignore check, so ignored writes still show in serialWrites.
            ++serialWrites_;
            if (options_.ignoresSerialWrites) return Reply::ok();
            state_.idByte = data[4];
            // The serial is read little-endian from bytes 5-12, hence the 13-byte minimum.
            state_.serial = core::loadLe<std::uint64_t>(&data[5]);
            return Reply::ok();
        }
    }
    // F2 reports with 9C 3A but another command, and every other feature set, fall through to
    // modeSwitch.
    if (id == 0xF1 && data.size() >= 3 && data[0] == 0xF1 && data[1] == 0x01 && data[2] == 0x3F) return reboot();
    return modeSwitch(data);
}

}  // namespace devices
