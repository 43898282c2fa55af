// The driver parameters read from the service's "\Parameters" key, on the
// utilities' test machine (a device carrying the utilities' context and the
// driver record).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "driverutils/tests/utils_test_machine.h"
#include "kx7bulk/device/driver_parameters.h"
#include "platform/kernel/registry.h"

namespace {

using kx7bulk::DRIVER_PARAMETERS;

// Fixture whose SetUp plugs a device before each test, so device() and parametersKey() refer to a
// live device, and whose read() runs the reader as the driver.
class DriverParametersTest : public ut::UtilsDeviceTest {
protected:
    void SetUp() override {
        UtilsDeviceTest::SetUp();
        plug();
    }

    DRIVER_PARAMETERS read(NTSTATUS expected = STATUS_SUCCESS) {
        DRIVER_PARAMETERS parameters;
        NTSTATUS status;
        // The call runs inside asDriver so the reader sees the driver's context; the record is
        // returned whatever the status, so tests can also check what a failing read left.
        asDriver([&] { status = kx7bulk::ReadDriverParameters(device(), &parameters); });
        EXPECT_EQ(status, expected);
        return parameters;
    }
};

// The value names as installed, each with its field.
struct Named {
    const char* name;
    // A pointer to member, so tests can set, read and compare every parameter by looping over the
    // table.
    ULONG DRIVER_PARAMETERS::*field;
};
// Names must match the registry value names exactly, including the lowercase "bulkFs" ones; a
// parameter missing here is skipped by sameParameters and by the read-all test.
const std::vector<Named> kNames = {
    {"NoUpdateHandshake", &DRIVER_PARAMETERS::noUpdateHandshake},
    {"SectorSize", &DRIVER_PARAMETERS::sectorSize},
    {"SerialModeWorkaround", &DRIVER_PARAMETERS::serialModeWorkaround},
    {"SerialModeWorkaroundTestLimit", &DRIVER_PARAMETERS::serialModeWorkaroundTestLimit},
    {"SendAllPackets", &DRIVER_PARAMETERS::sendAllPackets},
    {"FailSectorNoInput", &DRIVER_PARAMETERS::failSectorNoInput},
    {"TimeoutWaitReadDeviceMemorySpace", &DRIVER_PARAMETERS::timeoutWaitReadDeviceMemorySpace},
    {"SavePartialAddressDumpRequestsToFile", &DRIVER_PARAMETERS::savePartialAddressDumpRequestsToFile},
    {"OutputVerboseContReaderCompletionStatusOnWpp", &DRIVER_PARAMETERS::outputVerboseContReaderCompletionStatusOnWpp},
    {"OutputVerboseContReaderSeqDataOnWpp", &DRIVER_PARAMETERS::outputVerboseContReaderSeqDataOnWpp},
    {"BulkFsDeviceWindexOverride", &DRIVER_PARAMETERS::bulkFsDeviceWindexOverride},
    {"BulkFsDeviceWvalueOverride", &DRIVER_PARAMETERS::bulkFsDeviceWvalueOverride},
    {"bulkFsWriteVerboseLogEvents", &DRIVER_PARAMETERS::bulkFsWriteVerboseLogEvents},
    {"bulkFsReadVerboseLogEvents", &DRIVER_PARAMETERS::bulkFsReadVerboseLogEvents},
    {"bulkFsWriteRetries", &DRIVER_PARAMETERS::bulkFsWriteRetries},
    {"bulkFsReadRetries", &DRIVER_PARAMETERS::bulkFsReadRetries},
};

// Linear search of kNames; an unknown name records a test failure and still returns a valid member
// (sectorSize), so the caller's dereference stays defined.
ULONG DRIVER_PARAMETERS::*fieldNamed(std::string_view name) {
    for (const Named& n : kNames) {
        if (name == n.name) return n.field;
    }
    ADD_FAILURE() << "no parameter is named " << name;
    return &DRIVER_PARAMETERS::sectorSize;
}

// Only fields listed in kNames are compared, so two records differing elsewhere still count as the
// same.
bool sameParameters(const DRIVER_PARAMETERS& a, const DRIVER_PARAMETERS& b) {
    for (const Named& n : kNames) {
        if (a.*n.field != b.*n.field) return false;
    }
    return true;
}

TEST_F(DriverParametersTest, NoKeyKeepsEveryDefault) {
    const DRIVER_PARAMETERS parameters = read();
    // Compares with a value-initialized record, then spot-checks defaults that are not zero, such
    // as noUpdateHandshake 1 and bulkFsReadRetries 2.
    EXPECT_TRUE(sameParameters(parameters, DRIVER_PARAMETERS{}));
    EXPECT_EQ(parameters.noUpdateHandshake, 1u);
    EXPECT_EQ(parameters.serialModeWorkaroundTestLimit, 100u);
    EXPECT_EQ(parameters.timeoutWaitReadDeviceMemorySpace, 1000u);
    EXPECT_EQ(parameters.bulkFsDeviceWindexOverride, 0xDEADDEADu);
    EXPECT_EQ(parameters.bulkFsReadRetries, 2u);
}

TEST_F(DriverParametersTest, EveryValueIsReadUnderItsName) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        // Each field gets its own value, 0x1000 plus its index (SectorSize at index 1 gets
        // 0x1001), so a value landing in the wrong field shows up.
        ASSERT_EQ(registry().setDword(parametersKey(), kNames[i].name, ULONG(0x1000 + i)), STATUS_SUCCESS);
    }
    const DRIVER_PARAMETERS parameters = read();
    for (std::size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(parameters.*kNames[i].field, 0x1000 + i) << kNames[i].name;
}

// Partial information: a value shorter than four bytes keeps the default,
// a longer one gives its first four bytes, one too long for the query keeps
// the default; the others are read all the same.
TEST_F(DriverParametersTest, ValuesOfOtherLengths) {
    struct Case {
        const char* name;
        ULONG type;
        std::vector<UCHAR> data;
        ULONG expected;
    };
    // Worked cases: two bytes keep the default 0; eight bytes give the first four as little-endian
    // 1; twelve bytes are too long and keep the default 2; F4 01 00 00 reads as 0x1F4, which is
    // 500.
    const std::vector<Case> cases = {
        {"SectorSize", REG_BINARY, {0x14, 0x7E}, 0},
        {"SendAllPackets", REG_BINARY, {1, 0, 0, 0, 9, 9, 9, 9}, 1},
        {"bulkFsWriteRetries", REG_BINARY, std::vector<UCHAR>(12, 7), 2},
        {"NoUpdateHandshake", REG_DWORD, {0, 0, 0, 0}, 0},  // switches the unlock handshake off
        {"TimeoutWaitReadDeviceMemorySpace", REG_DWORD, {0xF4, 0x01, 0, 0}, 500},
    };
    for (const Case& c : cases) ASSERT_EQ(registry().setValue(parametersKey(), c.name, c.type, c.data), STATUS_SUCCESS);
    const DRIVER_PARAMETERS parameters = read();
    for (const Case& c : cases) EXPECT_EQ(parameters.*fieldNamed(c.name), c.expected) << c.name;
    // An unwritten value alongside the odd-length ones still ends at its default.
    EXPECT_EQ(parameters.bulkFsReadRetries, 2u);
}

// A value the registry refuses to read keeps its default and does not stop
// the others.
TEST_F(DriverParametersTest, AFailingValueDoesNotStopTheOthers) {
    ASSERT_EQ(registry().setDword(parametersKey(), "SectorSize", 97812), STATUS_SUCCESS);
    ASSERT_EQ(registry().setDword(parametersKey(), "bulkFsReadRetries", 5), STATUS_SUCCESS);
    // Only the query of SectorSize fails; the value is stored, so reaching the default proves the
    // failure was absorbed.
    registry().injectFailure(parametersKey(), std::string_view("SectorSize"), km::RegistryOperation::Query,
                             STATUS_ACCESS_DENIED);
    const DRIVER_PARAMETERS parameters = read();
    // The stored 97812 is not used; the read goes on to bulkFsReadRetries after the failed query.
    EXPECT_EQ(parameters.sectorSize, 0u);
    EXPECT_EQ(parameters.bulkFsReadRetries, 5u);
}

TEST_F(DriverParametersTest, NoParametersRecord) {
    NTSTATUS status;
    // A null record is refused with STATUS_INVALID_PARAMETER rather than read into.
    asDriver([&] { status = kx7bulk::ReadDriverParameters(device(), nullptr); });
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

}  // namespace
