// What a device's drivers learn about it from the PnP manager: the binding
// chosen, IoGetDeviceProperty with its size probe, the registry keys.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/core/unicode.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/registry_api.h"
#include "platform/pnp/tests/pnp_fixture.h"

namespace {

// Registry path prefix of the per-device keys; appending an instance ID names that device's key.
const std::string kEnum = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
const std::string kClass = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// The class GUID these devices receive, as the property and registry checks show. Driver keys are
// named as this GUID followed by a four-digit index.
const std::string kUnknownClass = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";

// One binding scenario. The order of bindings matters: when two bindings name the same ID, the
// first one added wins.
struct BindingCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bindings;  // ID, service, in the order added
    std::string expectedService;                                 // empty: no driver
};

class PnpBindingTest : public pt::PnpTest, public ::testing::WithParamInterface<BindingCase> {};

TEST_P(PnpBindingTest, TheBestMatchServesTheDevice) {
    // All bindings are added before the plug, so the manager chooses among the whole set at once.
    for (const auto& [id, service] : GetParam().bindings) pnp().addBinding(pt::bindingFor(id, service));
    NTSTATUS status = plugAndSettle(pt::flightStick());
    auto node = pnp().node(pt::kStickId);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->service, GetParam().expectedService);
    // The Service value under the device key records the binding the manager chose.
    auto recorded = machine.kernel().registry().getString(kEnum + pt::kStickId, "Service");
    // With no match the plug reports STATUS_NOT_FOUND, no Service value is written, and no driver
    // is loaded or called.
    if (GetParam().expectedService.empty()) {
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        EXPECT_EQ(node->state, pnp::NodeState::NoDriver);
        EXPECT_FALSE(recorded);
        EXPECT_TRUE(pt::takeLog().empty());
    } else {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(recorded, GetParam().expectedService);
    }
}

// Each case is checked against flightStick's IDs. A hardware ID beats a compatible ID even when
// added later. The REV_0100 hardware ID, listed first and matched here in lower case, beats the
// shorter one. Among compatible IDs the device's own order decides, so SubClass_00 beats the bare
// Class_FF. A device matching nothing gets no driver.
INSTANTIATE_TEST_SUITE_P(
    Binding, PnpBindingTest,
    ::testing::Values(
        BindingCase{"HardwareIdBeforeCompatibleId",
                    {{"USB\\Class_FF&SubClass_00&Prot_00", "tother"}, {"USB\\VID_3A9C&PID_B363", "tfunc"}},
                    "tfunc"},
        BindingCase{"MostSpecificHardwareIdFirst",
                    {{"USB\\VID_3A9C&PID_B363", "tfunc"}, {"usb\\vid_3a9c&pid_b363&rev_0100", "tother"}},
                    "tother"},
        BindingCase{"CompatibleIdsInOrder",
                    {{"USB\\Class_FF", "tfunc"}, {"USB\\Class_FF&SubClass_00", "tother"}},
                    "tother"},
        BindingCase{"FirstBindingForOneId",
                    {{"USB\\VID_3A9C&PID_B363", "tother"}, {"USB\\VID_3A9C&PID_B363", "tfunc"}},
                    "tother"},
        BindingCase{"NoMatch", {{"USB\\VID_0000&PID_0001", "tfunc"}}, ""}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

// A NoDriver device is not bound again by addBinding alone; the enable request is what builds its
// stack.
TEST_F(PnpBindingTest, ADeviceWithoutADriverStartsOnceOneIsBoundAndItIsEnabled) {
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_NOT_FOUND);
    pnp().addBinding(pt::bindingFor("USB\\Class_FF", "tfunc"));
    auto enable = pnp().enable(pt::kStickId);
    machine.settle();
    EXPECT_EQ(enable->status(), STATUS_SUCCESS);
    EXPECT_EQ(pnp().node(pt::kStickId)->service, "tfunc");
}

TEST_F(PnpBindingTest, AServiceThatIsNotRegisteredFailsTheDevice) {
    pnp().addBinding(pt::bindingFor("USB\\VID_3A9C&PID_B363", "missing"));
    // The binding is accepted, but loading the unregistered service fails with
    // STATUS_OBJECT_NAME_NOT_FOUND, and the device ends Failed rather than NoDriver.
    EXPECT_EQ(plugAndSettle(pt::flightStick()), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(pnp().node(pt::kStickId)->state, pnp::NodeState::Failed);
}

// ---- IoGetDeviceProperty -----------------------------------------------------

std::vector<UCHAR> utf16Bytes(const std::u16string& units) {
    // Copies the UTF-16 code units as raw bytes in host order, two bytes per unit, the form
    // IoGetDeviceProperty writes.
    std::vector<UCHAR> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}
// The terminating null is counted, so "USB" becomes 4 units, or 8 bytes.
std::vector<UCHAR> text(const std::string& value) { return utf16Bytes(core::toUtf16(value) + u'\0'); }
std::vector<UCHAR> multi(std::vector<std::string> values) {
    std::vector<std::u16string> units;
    for (const auto& v : values) units.push_back(core::toUtf16(v));
    // Uses the layout core::buildMultiSz produces, so the expected bytes match the string-list
    // properties exactly.
    return utf16Bytes(core::buildMultiSz(units));
}
std::vector<UCHAR> ulong(ULONG value) {
    // A ULONG property is its four bytes in host order.
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class PnpPropertyTest : public pt::PnpTest {
protected:
    // Every property test runs on the stick plugged with its filtered binding, so its stack is
    // PDO, tlower, tfunc and tupper.
    void SetUp() override {
        pt::PnpTest::SetUp();
        bindFilteredStick();
        ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
        pdo = pnp().node(pt::kStickId)->pdo;
    }
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(PnpPropertyTest, EachPropertyAnswersTheSizeProbeThenTheValue) {
    // Location and address come from flightStick's description. The driver key index is 0000
    // because the stick is the first device of its class. The PDO's name is taken from the device
    // object itself.
    const std::pair<DEVICE_REGISTRY_PROPERTY, std::vector<UCHAR>> cases[] = {
        {DevicePropertyDeviceDescription, text("Flight stick")},
        {DevicePropertyHardwareID, multi({"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"})},
        {DevicePropertyCompatibleIDs,
         multi({"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00", "USB\\Class_FF"})},
        {DevicePropertyDriverKeyName, text(kUnknownClass + "\\0000")},
        {DevicePropertyClassGuid, text(kUnknownClass)},
        {DevicePropertyPhysicalDeviceObjectName, text(core::toUtf8(pdo->name))},
        {DevicePropertyLocationInformation, text("Port_#0001.Hub_#0001")},
        {DevicePropertyEnumeratorName, text("USB")},
        {DevicePropertyAddress, ulong(1)},
        {DevicePropertyBusNumber, ulong(0)},
    };
    ASSERT_FALSE(pdo->name.empty());
    for (const auto& [property, expected] : cases) {
        SCOPED_TRACE(int(property));
        ULONG needed = 0;
        // The probe passes a zero-length buffer with no pointer. It is refused, but the byte count
        // it needs still comes back in needed.
        EXPECT_EQ(IoGetDeviceProperty(pdo, property, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(needed, expected.size());
        // Four extra bytes filled with 0xEE catch any write past the answer.
        std::vector<UCHAR> buffer(needed + 4, 0xEE);
        ULONG length = 0;
        // One byte short is refused just like the empty probe.
        EXPECT_EQ(IoGetDeviceProperty(pdo, property, needed - 1, buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(IoGetDeviceProperty(pdo, property, needed, buffer.data(), &length), STATUS_SUCCESS);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + needed), expected);
        EXPECT_EQ(buffer[needed], 0xEE);  // nothing written past the answer
    }
}

TEST_F(PnpPropertyTest, WrongDevicesAndPropertiesGetClearAnswers) {
    ULONG length = 0;
    // Two links up from the PDO is tfunc's device. Properties are answered only for the PDO, so
    // this call is refused.
    PDEVICE_OBJECT function = pdo->AttachedDevice->AttachedDevice;
    EXPECT_EQ(IoGetDeviceProperty(function, DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    // Valid property codes the manager does not serve, and an unknown code such as 99, both fail
    // as a bad second argument.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyBootConfiguration, 0, nullptr, &length),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DEVICE_REGISTRY_PROPERTY(99), 0, nullptr, &length), STATUS_INVALID_PARAMETER_2);
    // UINumber is a known property this device lacks, so it reports not found rather than a bad
    // parameter.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyUINumber, 0, nullptr, &length), STATUS_OBJECT_NAME_NOT_FOUND);
    // A null result-length pointer is refused even for a property that exists.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Registry keys -------------------------------------------------------------

std::string keyName(HANDLE key) {
    // Reads a key's full name through ZwQueryKey. NameLength counts bytes, so it is halved to
    // count UTF-16 units; 1024 bytes fit every path used here.
    ULONG length = 0;
    std::vector<UCHAR> buffer(1024);
    EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), ULONG(buffer.size()), &length), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer.data());
    return core::toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2));
}

TEST_F(PnpPropertyTest, TheDeviceKeyHoldsWhatTheDeviceReportedAndTheBinding) {
    km::Registry& registry = machine.kernel().registry();
    std::string path = kEnum + pt::kStickId;
    EXPECT_EQ(registry.getMultiSz(path, "HardwareID"),
              (std::vector<std::string>{"USB\\VID_3A9C&PID_B363&REV_0100", "USB\\VID_3A9C&PID_B363"}));
    // The stick reports three compatible IDs, and all three are written under its device key.
    EXPECT_EQ(registry.getMultiSz(path, "CompatibleIDs")->size(), 3u);
    EXPECT_EQ(registry.getString(path, "DeviceDesc"), "Flight stick");
    EXPECT_EQ(registry.getString(path, "Service"), "tfunc");
    EXPECT_EQ(registry.getString(path, "ClassGUID"), kUnknownClass);
    EXPECT_EQ(registry.getString(path, "Driver"), kUnknownClass + "\\0000");
    EXPECT_EQ(registry.getDword("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tfunc", "Start"), 3u);
}

TEST_F(PnpPropertyTest, IoOpenDeviceRegistryKeyOpensTheHardwareAndDriverKeys) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    // The hardware key is the Device Parameters subkey of the device's Enum key.
    EXPECT_EQ(keyName(key), kEnum + pt::kStickId + "\\Device Parameters");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    // The driver key lives under the class key, at the same class GUID and index that
    // DevicePropertyDriverKeyName reports.
    EXPECT_EQ(keyName(key), kClass + kUnknownClass + "\\0000");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // Adding the hardware-profile flag to the device key type is refused.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
    // Only the PDO is accepted here; the lower filter's device one link above it is refused.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo->AttachedDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    // Both keys were closed and the failed calls opened nothing, so the kernel's handle table is
    // empty again.
    EXPECT_EQ(machine.kernel().handles().size(), 0u);
}

TEST_F(PnpPropertyTest, ASecondDeviceOfTheClassGetsTheNextDriverKeyAndAReturningDeviceKeepsItsOwn) {
    const std::string second = "USB\\VID_3A9C&PID_B363\\5&1A2B3C&0&2";
    ASSERT_EQ(plugAndSettle(pt::flightStick(second)), STATUS_SUCCESS);
    // The second instance of the same class gets the next index, 0001.
    EXPECT_EQ(pnp().node(second)->driverKey, kUnknownClass + "\\0001");
    pnp().unplug(pt::kStickId);
    machine.settle();
    ASSERT_EQ(plugAndSettle(pt::flightStick()), STATUS_SUCCESS);
    // Unplugging and plugging the first stick again keeps its old index 0000 rather than handing
    // out a new one.
    EXPECT_EQ(pnp().node(pt::kStickId)->driverKey, kUnknownClass + "\\0000");
}

}  // namespace
