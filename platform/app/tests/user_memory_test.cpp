// User memory as drivers reach it: a process's emulated address space, the
// probes, and the checked copies that raise instead of touching the host.
#include <gtest/gtest.h>

#include <array>

#include "platform/app/process.h"
#include "platform/kernel/tests/kernel_test_util.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/user_memory.h"

namespace {

// An address 12 GB up, where a 64-bit process can map a range and a 32-bit one cannot.
constexpr ULONG_PTR kAbove4Gb = 0x0000000300000000;

// Each test gets a fresh machine and two processes on its kernel, one of each bitness, so that a
// pointer from one process can be checked against the other's address space.
class UserMemoryTest : public ::testing::Test {
protected:
    sim::Machine machine{kt::seeded()};
    app::Process process64{machine.kernel(), "updater64", app::Bitness::Bits64};
    app::Process process32{machine.kernel(), "updater32", app::Bitness::Bits32};
};

}  // namespace

// After each range, allocate leaves at least kGranularity unmapped bytes, so writing past a
// 100-byte buffer faults before it reaches the next range. Requests of zero bytes, or of more than
// kLargestMapping, return a null address instead of throwing.
TEST_F(UserMemoryTest, RangesAreLaidOutApartAndA32BitProcessStaysBelow4Gb) {
    app::UserBuffer a = process64.allocate(100);
    app::UserBuffer b = process64.allocate(100);
    auto start = [](const app::UserBuffer& buffer) { return reinterpret_cast<ULONG_PTR>(buffer.address); };
    EXPECT_GT(start(a), 0xFFFFFFFFu) << "a 64-bit process gets addresses a 32-bit pointer cannot hold";
    EXPECT_GE(start(b), start(a) + 100 + km::UserAddressSpace::kGranularity) << "no overrun reaches the next range";
    EXPECT_LT(start(process32.allocate(100)), 0xFFFFFFFFu);
    // A 32-bit process refuses a fixed address above 4 GB, while the 64-bit process accepts it on
    // the next line.
    EXPECT_EQ(process32.allocateAt(kAbove4Gb, 16).address, nullptr);
    EXPECT_NE(process64.allocateAt(kAbove4Gb, 16).address, nullptr);
    // The range at kAbove4Gb covers 16 bytes, so a range starting 8 bytes into it overlaps and is
    // refused.
    EXPECT_EQ(process64.allocateAt(kAbove4Gb + 8, 16).address, nullptr) << "overlapping";
    EXPECT_EQ(process64.allocate(0).address, nullptr);
    EXPECT_EQ(process64.allocate(km::UserAddressSpace::kLargestMapping + 1).address, nullptr);
}

// translate returns the host pointer only when a single mapped range covers every byte of the span
// and grants the requested access.
TEST_F(UserMemoryTest, TranslationNeedsOneRangeThatGrantsTheAccess) {
    km::UserAddressSpace& memory = process64.memory();
    app::UserBuffer readOnly = process64.allocate(64, km::UserAccess::Read);
    EXPECT_EQ(memory.translate(readOnly.address, 64, km::UserAccess::Read), readOnly.bytes.data());
    EXPECT_EQ(memory.translate(readOnly.at(63), 1, km::UserAccess::Read), readOnly.bytes.data() + 63);
    EXPECT_EQ(memory.translate(readOnly.address, 64, km::UserAccess::Write), nullptr);
    // Starting at offset 1 with 64 bytes ends at offset 65, one byte beyond the 64-byte range.
    EXPECT_EQ(memory.translate(readOnly.at(1), 64, km::UserAccess::Read), nullptr) << "one byte past the end";
    EXPECT_EQ(memory.translate(readOnly.at(-1), 2, km::UserAccess::Read), nullptr) << "one byte before";
    // unmap reports true only for a mapped range, so the second call on the same address returns
    // false.
    EXPECT_TRUE(memory.unmap(readOnly.address));
    EXPECT_EQ(memory.translate(readOnly.address, 1, km::UserAccess::Read), nullptr);
    EXPECT_FALSE(memory.unmap(readOnly.address));
}

namespace {

// Describes one probe: whether it is for write, where it starts inside a 64-byte range, its length
// and alignment, whether the range is read-only, and the status expected.
struct ProbeCase {
    const char* name;
    bool write;
    SIZE_T offset;  // from the start of a 64-byte read-only / read-write range
    SIZE_T length;
    ULONG alignment;
    bool readOnlyRange;
    NTSTATUS expected;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public UserMemoryTest, public ::testing::WithParamInterface<ProbeCase> {};

}  // namespace

// guarded runs the probe and returns the status it raised, or STATUS_SUCCESS if nothing was
// raised.
TEST_P(ProbeTest, RaisesWhatThePlatformRaises) {
    const ProbeCase& c = GetParam();
    app::UserBuffer buffer =
        process64.allocate(64, c.readOnlyRange ? km::UserAccess::Read : km::UserAccess::ReadWrite);
    // The probes resolve addresses through the current user space, so this scope must be open
    // while they run.
    km::UserSpaceScope scope(&process64.memory());
    NTSTATUS status = km::guarded([&] {
        if (c.write) {
            ProbeForWrite(buffer.at(c.offset), c.length, c.alignment);
        } else {
            ProbeForRead(buffer.at(c.offset), c.length, c.alignment);
        }
    });
    EXPECT_EQ(status, c.expected) << core::statusName(status);
}

// Traces of the cases. ReadPastTheEnd covers offsets 60 to 68, beyond the 64-byte range.
// MisalignmentBeforeRange is unaligned and also too long, yet alignment is the status reported.
// ZeroLengthIsNotChecked writes to read-only memory at an unaligned address and still succeeds.
// The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeTest,
    ::testing::Values(ProbeCase{"ReadInside", false, 0, 64, 4, true, STATUS_SUCCESS},
                      ProbeCase{"WriteInside", true, 8, 56, 8, false, STATUS_SUCCESS},
                      ProbeCase{"WriteToReadOnly", true, 0, 4, 4, true, STATUS_ACCESS_VIOLATION},
                      ProbeCase{"ReadPastTheEnd", false, 60, 8, 4, true, STATUS_ACCESS_VIOLATION},
                      ProbeCase{"Misaligned", false, 2, 4, 4, true, STATUS_DATATYPE_MISALIGNMENT},
                      ProbeCase{"MisalignmentBeforeRange", true, 1, 4096, 2, true, STATUS_DATATYPE_MISALIGNMENT},
                      ProbeCase{"ZeroLengthIsNotChecked", true, 1, 0, 4, true, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// The checked copies resolve user pointers through the current user space, the same way the probes
// do.
TEST_F(UserMemoryTest, CheckedCopiesRaiseForBadAddressesAndWithoutAProcess) {
    app::UserBuffer buffer = process64.allocate(8);
    buffer.bytes[0] = 0x11;
    std::array<UCHAR, 8> local{};
    {
        km::UserSpaceScope scope(&process64.memory());
        EXPECT_EQ(km::guarded([&] { km::copyFromUser(local.data(), buffer.address, 8); }), STATUS_SUCCESS);
        EXPECT_EQ(local[0], 0x11);
        local[1] = 0x22;
        EXPECT_EQ(km::guarded([&] { km::copyToUser(buffer.address, local.data(), 8); }), STATUS_SUCCESS);
        EXPECT_EQ(buffer.bytes[1], 0x22);
        // The host memory at a wild address is never touched.
        EXPECT_EQ(km::guarded([&] { km::copyToUser(local.data(), local.data(), 1); }), STATUS_ACCESS_VIOLATION);
        // Offset 4 plus 8 bytes ends at 12, past the 8-byte buffer.
        EXPECT_EQ(km::guarded([&] { km::copyFromUser(local.data(), buffer.at(4), 8); }), STATUS_ACCESS_VIOLATION);
    }
    // The same pointer from another process's context, or from none.
    {
        km::UserSpaceScope scope(&process32.memory());
        // The buffer lies above 4 GB in the 64-bit process, so the 32-bit process's space has
        // nothing mapped at that address.
        EXPECT_EQ(km::guarded([&] { km::copyFromUser(local.data(), buffer.address, 8); }), STATUS_ACCESS_VIOLATION);
    }
    // Once the scope closes no user space is current, so even a valid buffer faults.
    EXPECT_EQ(km::currentUserSpace(), nullptr);
    EXPECT_EQ(km::guarded([&] { ProbeForRead(buffer.address, 8, 1); }), STATUS_ACCESS_VIOLATION);
}

// The pages are locked while the 32-bit process's space is current. After that, the MDL keeps the
// user address and also yields the host backing as its system address, which stays usable outside
// the scope.
TEST_F(UserMemoryTest, LockedUserMdlMapsTheProcessMemoryForAnyThread) {
    app::UserBuffer buffer = process32.allocate(32);
    PMDL mdl = IoAllocateMdl(buffer.address, 32, FALSE, FALSE, nullptr);
    {
        km::UserSpaceScope scope(&process32.memory());
        // With a null argument, the answer follows the bitness of the process whose space is
        // current.
        EXPECT_EQ(IoIs32bitProcess(nullptr), TRUE);
        EXPECT_EQ(km::guarded([&] { MmProbeAndLockPages(mdl, UserMode, IoWriteAccess); }), STATUS_SUCCESS);
    }
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer.address) << "the process's address";
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.bytes.data());
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);

    // Locking a read-only range for IoWriteAccess raises in the same way a write probe does.
    PMDL readOnly = IoAllocateMdl(process32.allocate(8, km::UserAccess::Read).address, 8, FALSE, FALSE, nullptr);
    km::UserSpaceScope scope(&process32.memory());
    EXPECT_EQ(km::guarded([&] { MmProbeAndLockPages(readOnly, UserMode, IoWriteAccess); }),
              STATUS_ACCESS_VIOLATION);
    IoFreeMdl(readOnly);
}

// verifierFailure runs the body on the machine and returns the text of the verifier report it
// triggers.
TEST_F(UserMemoryTest, ProbingAtDispatchLevelIsAVerifierFinding) {
    app::UserBuffer buffer = process64.allocate(8);
    km::UserSpaceScope scope(&process64.memory());
    std::string report = kt::verifierFailure(machine, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ProbeForRead(buffer.address, 8, 1);
    });
    EXPECT_NE(report.find("ProbeForRead called at DISPATCH_LEVEL"), std::string::npos) << report;
}
