// The registry's platform calls, made from a test body inside a machine.
#include <gtest/gtest.h>

#include <functional>

#include "platform/core/le.h"
#include "platform/core/unicode.h"
#include "platform/kernel/handle_table.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/registry_api.h"
#include "platform/machine/machine.h"
#include "platform/sim/failure.h"

namespace {

constexpr std::string_view kParameters =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk\\Parameters";

class RegistryApi : public ::testing::Test {
protected:
    // Recording the table size at the start lets TearDown check that the handle count returns to
    // this baseline, whatever handles the machine already holds.
    void SetUp() override { handlesAtStart_ = machine.kernel().handles().size(); }
    void TearDown() override {
        // Each handle still listed is closed here and must close cleanly, including handles whose
        // key was deleted while open.
        for (HANDLE h : handles_) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        // Every handle a call handed out was closed above: none leaked from a failure path.
        EXPECT_EQ(machine.kernel().handles().size(), handlesAtStart_);
    }

    // Opens with KEY_READ and a case-insensitive kernel handle. With a null root the name must be
    // absolute; otherwise it is taken relative to the key `root` refers to.
    NTSTATUS open(std::string_view path, HANDLE& handle, HANDLE root = nullptr) {
        core::OwnedUnicodeString name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwOpenKey(&handle, KEY_READ, &attributes);
        // Only handles from successful opens are recorded, so TearDown never closes a handle that
        // was not issued.
        if (NT_SUCCESS(status)) handles_.push_back(handle);
        return status;
    }

    // Works like open, but with KEY_ALL_ACCESS through ZwCreateKey. `disposition` may be null when
    // the caller does not care whether the key was new.
    NTSTATUS create(std::string_view path, HANDLE& handle, ULONG* disposition = nullptr, HANDLE root = nullptr) {
        core::OwnedUnicodeString name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status =
            ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
        if (NT_SUCCESS(status)) handles_.push_back(handle);
        return status;
    }

    // Returns the handle, or null after a recorded failure, so later calls in the test see an
    // invalid handle rather than stop the test.
    HANDLE openKey(std::string_view path) {
        HANDLE handle = nullptr;
        EXPECT_EQ(open(path, handle), STATUS_SUCCESS) << path;
        return handle;
    }

    void close(HANDLE handle) {
        // The handle is dropped from the list before it is closed, so TearDown does not close it a
        // second time.
        std::erase(handles_, handle);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }

    static NTSTATUS setDword(HANDLE key, std::string_view valueName, ULONG value) {
        core::OwnedUnicodeString name(valueName);
        // The ULONG is passed by address with a size of 4, so the stored REG_DWORD is the four
        // bytes of `value` as they sit in memory.
        return ZwSetValueKey(key, name.get(), 0, REG_DWORD, &value, sizeof(value));
    }

    // The value's data through KeyValuePartialInformation; the status in `status`.
    static std::vector<UCHAR> queryData(HANDLE key, std::string_view valueName, NTSTATUS& status) {
        core::OwnedUnicodeString name(valueName);
        // 256 bytes covers the fixed part plus the small values these tests store. Larger data
        // would come back as a non-success status and an empty vector.
        std::vector<UCHAR> buffer(256);
        ULONG length = 0;
        status = ZwQueryValueKey(key, name.get(), KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()),
                                 &length);
        // Any status that is not a success, including STATUS_BUFFER_OVERFLOW, yields an empty
        // vector; callers tell the cases apart through `status`.
        if (!NT_SUCCESS(status)) return {};
        // KEY_VALUE_PARTIAL_INFORMATION holds TitleIndex at 0, Type at 4, DataLength at 8 and the
        // data from 12. For "hi" as UTF-16, DataLength is 4 and the bytes are 12 through 15.
        ULONG dataLength = core::loadLe<ULONG>(buffer.data() + 8);
        return {buffer.begin() + 12, buffer.begin() + 12 + dataLength};
    }

    static std::u16string keyName(HANDLE key) {
        std::vector<UCHAR> buffer(1024);
        ULONG length = 0;
        // 1024 bytes fits any path used here. A shorter buffer would give STATUS_BUFFER_OVERFLOW
        // and fail this expectation.
        EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), ULONG(buffer.size()), &length), STATUS_SUCCESS);
        // KEY_NAME_INFORMATION holds NameLength in bytes at 0 and the UTF-16 name from 4, with no
        // terminator.
        ULONG nameLength = core::loadLe<ULONG>(buffer.data());
        // The reported length is exactly the 4-byte header plus the name, so no terminator or
        // padding is counted.
        EXPECT_EQ(length, 4 + nameLength);
        // NameLength is in bytes, so half of it is the number of UTF-16 units.
        std::u16string name(nameLength / 2, u'\0');
        std::memcpy(name.data(), buffer.data() + 4, nameLength);
        return name;
    }

    // Declared before `registry` so the machine exists when the reference to its registry is
    // bound; members initialise in declaration order.
    sim::Machine machine;
    km::Registry& registry = machine.kernel().registry();
    // Every handle the fixture opened or created and has not closed yet. TearDown closes whatever
    // is left.
    std::vector<HANDLE> handles_;
    std::size_t handlesAtStart_ = 0;
};

TEST_F(RegistryApi, CreateSaysWhetherTheKeyIsNewAndOpensItInAnyCase) {
    // The parent is made directly in the registry first, because ZwCreateKey creates only the last
    // component of a path.
    ASSERT_EQ(registry.createKey("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk"), 0);
    HANDLE first = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(kParameters, first, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(registry.keyExists(kParameters));

    HANDLE second = nullptr;
    // A different spelling of the same path reaches the existing key, since names match
    // case-insensitively.
    ASSERT_EQ(create("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QZHBULK\\PARAMETERS", second,
                     &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Each successful create hands out its own handle, even to the same key.
    EXPECT_NE(first, second);

    HANDLE opened = openKey("\\registry\\machine\\system\\currentcontrolset\\services\\qzhbulk\\parameters");
    // The name comes back in the spelling the key was created with, not the spelling used to open
    // it.
    EXPECT_EQ(keyName(opened), core::toUtf16(kParameters));
    EXPECT_EQ(keyName(second), core::toUtf16(kParameters));
}

TEST_F(RegistryApi, CreateMakesOnlyTheLastComponent) {
    // Seeded with a non-null value, so the check below proves the failed create writes null to the
    // output.
    HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(create("\\REGISTRY\\MACHINE\\Missing\\Child", handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    // The failed create made no intermediate key along the way.
    EXPECT_FALSE(registry.keyExists("\\REGISTRY\\MACHINE\\Missing"));

    EXPECT_EQ(open("\\REGISTRY\\MACHINE\\Missing", handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(RegistryApi, NamesRelativeToAnOpenKey) {
    HANDLE machineKey = openKey("\\REGISTRY\\MACHINE");
    HANDLE child = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create("Vendor", child, &disposition, machineKey), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE grandchild = nullptr;
    ASSERT_EQ(create("Product", grandchild, &disposition, child), STATUS_SUCCESS);
    // Relative names chain through roots: "Product" under the handle for "Vendor", which sits
    // under MACHINE, gives the full path.
    EXPECT_EQ(keyName(grandchild), u"\\REGISTRY\\MACHINE\\Vendor\\Product");

    HANDLE again = nullptr;
    // Relative names also match in any case, and they may span more than one component.
    ASSERT_EQ(open("VENDOR\\product", again, machineKey), STATUS_SUCCESS);
    EXPECT_EQ(keyName(again), u"\\REGISTRY\\MACHINE\\Vendor\\Product");
    // An empty relative name is the key itself.
    HANDLE self = nullptr;
    ASSERT_EQ(open("", self, child), STATUS_SUCCESS);
    EXPECT_EQ(keyName(self), u"\\REGISTRY\\MACHINE\\Vendor");

    HANDLE unused = nullptr;
    // A name that starts with a backslash is refused when a root handle is given.
    EXPECT_EQ(open("\\REGISTRY\\MACHINE", unused, machineKey), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // Without a root, a name lacking its leading backslash is refused as bad syntax rather than
    // looked up.
    EXPECT_EQ(open("REGISTRY\\MACHINE", unused), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // The double backslash makes an empty component, which is an invalid name rather than bad path
    // syntax.
    EXPECT_EQ(create("A\\\\B", unused, nullptr, machineKey), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(RegistryApi, ValuesRoundTripExactlyAndMatchTheirNameInAnyCase) {
    HANDLE key = nullptr;
    // The key is made directly so only the value calls go through the platform API.
    ASSERT_EQ(registry.createKey(kParameters), STATUS_SUCCESS);
    key = openKey(kParameters);
    // A REG_SZ without its terminator is stored as given.
    const UCHAR text[] = {'h', 0, 'i', 0};
    core::OwnedUnicodeString name("Greeting");
    ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, REG_SZ, const_cast<UCHAR*>(text), sizeof(text)), STATUS_SUCCESS);
    // The registry's own lookup matches "greeting" to "Greeting". The stored bytes are the four
    // given, with no terminator added.
    EXPECT_EQ(registry.getValue(kParameters, "greeting")->data, std::vector<UCHAR>(text, text + 4));

    NTSTATUS status = 0;
    EXPECT_EQ(queryData(key, "GREETING", status), std::vector<UCHAR>(text, text + 4));
    EXPECT_EQ(status, STATUS_SUCCESS);

    // The default value answers to an empty name and to a null one.
    ASSERT_EQ(setDword(key, "", 7), STATUS_SUCCESS);
    std::vector<UCHAR> buffer(64);
    ULONG length = 0;
    // A null ValueName reaches the default value set under "". The DWORD starts at offset 12 of
    // the partial record.
    ASSERT_EQ(ZwQueryValueKey(key, nullptr, KeyValuePartialInformation, buffer.data(), 64, &length), STATUS_SUCCESS);
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 12), 7u);
    EXPECT_EQ(registry.getDword(kParameters, ""), 7u);

    // Zero-length data with a null pointer is a valid empty value.
    core::OwnedUnicodeString empty("Empty");
    // Data length 0 with a null data pointer is accepted and not treated as a bad buffer.
    ASSERT_EQ(ZwSetValueKey(key, empty.get(), 0, REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(registry.getValue(kParameters, "Empty")->data.empty());

    queryData(key, "Missing", status);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);

    core::OwnedUnicodeString greeting("greeting");
    ASSERT_EQ(ZwDeleteValueKey(key, greeting.get()), STATUS_SUCCESS);
    // Deleting again finds nothing, so a second delete is not a silent success.
    EXPECT_EQ(ZwDeleteValueKey(key, greeting.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    // The value is gone under any spelling, even though it was deleted through the lower-case
    // name.
    EXPECT_FALSE(registry.getValue(kParameters, "Greeting"));
}

// ---- The size answers of ZwQueryValueKey ----------------------------------------

struct ValueRecordCase {
    // The information class passed to ZwQueryValueKey.
    KEY_VALUE_INFORMATION_CLASS infoClass;
    // Only used to label failures in SCOPED_TRACE.
    const char* className;
    // Bytes of the record before any name or data. A buffer shorter than this gets
    // STATUS_BUFFER_TOO_SMALL and no bytes written.
    std::size_t fixedSize;
};

// The record the caller should see, built from the documented layouts.
std::vector<UCHAR> expectedRecord(KEY_VALUE_INFORMATION_CLASS infoClass, std::u16string_view name, ULONG type,
                                  const std::vector<UCHAR>& data) {
    std::vector<UCHAR> out;
    // Appends a 4-byte little-endian field, matching how the record is laid out in memory.
    auto put32 = [&](ULONG v) {
        out.resize(out.size() + 4);
        core::storeLe(out.data() + out.size() - 4, v);
    };
    // Writes the name as UTF-16 little-endian with no terminator, low byte first.
    auto putName = [&] {
        for (char16_t unit : name) {
            out.push_back(UCHAR(unit));
            out.push_back(UCHAR(unit >> 8));
        }
    };
    ULONG nameBytes = ULONG(name.size() * 2);
    switch (infoClass) {
        case KeyValueBasicInformation:
            // Basic record: TitleIndex, Type, NameLength, then the name. It carries no data.
            put32(0), put32(type), put32(nameBytes), putName();
            break;
        case KeyValueFullInformation: {
            // The data begins after the 20-byte fixed part and the name, rounded up to 4 bytes.
            // For "Abc": 20 + 6 = 26, rounded to 28.
            ULONG dataOffset = (20 + nameBytes + 3) / 4 * 4;
            put32(0), put32(type), put32(dataOffset), put32(ULONG(data.size())), put32(nameBytes), putName();
            // Fills the gap between the end of the name and DataOffset with zero bytes.
            out.resize(dataOffset, 0);
            out.insert(out.end(), data.begin(), data.end());
            break;
        }
        default:
            // Partial record, and any other class that reaches here: TitleIndex, Type, DataLength,
            // then the data.
            put32(0), put32(type), put32(ULONG(data.size()));
            out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

TEST_F(RegistryApi, QueryValueAnswersEveryBufferLengthAsDocumented) {
    const std::vector<ValueRecordCase> classes = {
        {KeyValueBasicInformation, "basic", 12},
        {KeyValueFullInformation, "full", 20},
        {KeyValuePartialInformation, "partial", 12},
    };
    ASSERT_EQ(registry.createKey(kParameters), STATUS_SUCCESS);
    HANDLE key = openKey(kParameters);
    // Fill byte for the result buffer; any byte still 0xCC afterwards was not written by the call.
    constexpr UCHAR kGuard = 0xCC;

    for (std::u16string name : {u"Ab", u"Abc"}) {  // the full record's data offset: 24, then padded to 28
        // Sizes 0, 1, 5 and 13 give records that end both on and off 4-byte boundaries.
        for (std::size_t dataSize : {0u, 1u, 5u, 13u}) {
            std::vector<UCHAR> data(dataSize);
            // Each byte is distinct and non-zero (0x11, 0x22, ...), so a misplaced or missing byte
            // shows up as a mismatch.
            for (std::size_t i = 0; i < dataSize; ++i) data[i] = UCHAR(0x11 * (i + 1));
            core::OwnedUnicodeString valueName(name);
            // The same value is overwritten for each size, so after the loop "Ab" holds the
            // 13-byte data used by the size query below.
            ASSERT_EQ(ZwSetValueKey(key, valueName.get(), 0, REG_BINARY, data.data(), ULONG(data.size())), 0);

            for (const auto& c : classes) {
                std::vector<UCHAR> expected = expectedRecord(c.infoClass, name, REG_BINARY, data);
                const std::size_t total = expected.size();
                // Zero, below the fixed part, exactly the fixed part, the fixed
                // part and some more, one short, exact, and larger.
                std::vector<std::size_t> lengths = {0, c.fixedSize - 1, c.fixedSize, total - 1, total, total + 8};
                // Added only when fixedSize + 1 is a partial fit strictly below total - 1. For
                // partial with 1 data byte, total is 13 and it is skipped.
                if (total > c.fixedSize + 1) lengths.push_back(c.fixedSize + 1);
                for (std::size_t length : lengths) {
                    SCOPED_TRACE(testing::Message() << c.className << " name=" << name.size() << " chars, data="
                                                    << dataSize << ", length=" << length << ", total=" << total);
                    // The buffer is always total + 16 bytes, so even the total + 8 length stays
                    // inside it and leaves guard bytes to check.
                    std::vector<UCHAR> buffer(total + 16, kGuard);
                    // The sentinel shows whether the call wrote a result length at all.
                    ULONG resultLength = 0xDEAD;
                    NTSTATUS status = ZwQueryValueKey(key, valueName.get(), c.infoClass, buffer.data(),
                                                      ULONG(length), &resultLength);
                    // Every answer reports the full record size, whatever buffer length was
                    // passed, including too-small ones.
                    EXPECT_EQ(resultLength, total);
                    if (length < c.fixedSize) {
                        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                        // Below the fixed part, no byte at all may change, not even the bytes
                        // within `length`.
                        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kGuard), std::ptrdiff_t(buffer.size()))
                            << "written to a buffer too small for the fixed part";
                        continue;
                    }
                    // A buffer at least the fixed part but short of the whole record gets
                    // STATUS_BUFFER_OVERFLOW, with as much of the record as fits.
                    EXPECT_EQ(status, length < total ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
                    std::size_t written = std::min(length, total);
                    auto expectedEnd = expected.begin() + std::ptrdiff_t(written);
                    EXPECT_TRUE(std::equal(expected.begin(), expectedEnd, buffer.begin()))
                        << "the record's first " << written << " bytes differ";
                    // Bytes from `length` on must still hold the guard. For length total + 8 this
                    // also checks that nothing is written past the record.
                    EXPECT_EQ(std::count(buffer.begin() + std::ptrdiff_t(length), buffer.end(), kGuard),
                              std::ptrdiff_t(buffer.size() - length))
                        << "written past the caller's length";
                }
            }
        }
    }

    // A size query with no buffer at all.
    core::OwnedUnicodeString valueName(u"Ab");
    ULONG resultLength = 0;
    // A null buffer with length 0 is a size query: it reports the size rather than an access
    // violation.
    EXPECT_EQ(ZwQueryValueKey(key, valueName.get(), KeyValuePartialInformation, nullptr, 0, &resultLength),
              STATUS_BUFFER_TOO_SMALL);
    // The 12-byte partial header plus the 13 bytes last stored under "Ab".
    EXPECT_EQ(resultLength, 12u + 13u);
    UCHAR buffer[64];
    // The Align64 partial class is refused outright, even with a buffer large enough for the
    // record.
    EXPECT_EQ(ZwQueryValueKey(key, valueName.get(), KeyValuePartialInformationAlign64, buffer, sizeof(buffer),
                              &resultLength),
              STATUS_INVALID_PARAMETER);
}

// ---- Keys: enumeration, information, deletion ------------------------------------

TEST_F(RegistryApi, EnumeratesSubkeysByNameAndValuesInOrderThenSaysNoMore) {
    // Subkeys are made out of order and in mixed case, to show how enumeration orders them.
    for (auto sub : {"b", "A", "cc"}) ASSERT_EQ(registry.createKey(std::string(kParameters) + "\\" + sub), 0);
    ASSERT_EQ(registry.setDword(kParameters, "Zeta", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry.setValue(kParameters, "Alpha", REG_BINARY, std::vector<UCHAR>(9, 1)), STATUS_SUCCESS);
    HANDLE key = openKey(kParameters);

    std::vector<std::u16string> subkeys;
    std::vector<UCHAR> buffer(256);
    ULONG length = 0;
    for (ULONG index = 0;; ++index) {
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), 256, &length);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        // KEY_BASIC_INFORMATION holds LastWriteTime (8 bytes), TitleIndex at 8, NameLength at 12
        // and the name from 16.
        ULONG nameLength = core::loadLe<ULONG>(buffer.data() + 12);
        ASSERT_EQ(length, 16 + nameLength);
        subkeys.emplace_back(reinterpret_cast<const char16_t*>(buffer.data() + 16), nameLength / 2);
    }
    // Subkeys come back sorted by name without regard to case: "A", "b", "cc".
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"A", u"b", u"cc"}));
    ASSERT_EQ(ZwEnumerateKey(key, 0, KeyNodeInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
    // In KEY_NODE_INFORMATION, ClassOffset and ClassLength sit at 12 and 16, so NameLength is at
    // 20 and the name starts at 24.
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 20), 2u);  // NameLength of "A"
    EXPECT_EQ(length, 24u + 2u);
    // KeyNameInformation is accepted by ZwQueryKey but refused by ZwEnumerateKey.
    EXPECT_EQ(ZwEnumerateKey(key, 0, KeyNameInformation, buffer.data(), 256, &length), STATUS_INVALID_PARAMETER);

    std::vector<std::u16string> values;
    for (ULONG index = 0;; ++index) {
        NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer.data(), 256, &length);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        // KEY_VALUE_BASIC_INFORMATION holds TitleIndex, Type, NameLength at 8, and the name from
        // 12.
        ULONG nameLength = core::loadLe<ULONG>(buffer.data() + 8);
        values.emplace_back(reinterpret_cast<const char16_t*>(buffer.data() + 12), nameLength / 2);
    }
    // Unlike subkeys, values come back in the order they were set, not sorted.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Zeta", u"Alpha"}));

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
    // 44 is the fixed KEY_FULL_INFORMATION size. The key has no class, so nothing follows it.
    EXPECT_EQ(length, 44u);
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 20), 3u);   // SubKeys
    // The longest subkey name in bytes: "cc" is 2 UTF-16 units, so 4 bytes.
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 24), 4u);   // MaxNameLen: "cc"
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 32), 2u);   // Values
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 36), 10u);  // MaxValueNameLen: "Alpha"
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data() + 40), 9u);   // MaxValueDataLen

    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), 256, &length), STATUS_SUCCESS);
    // The basic record holds only the last component, "Parameters": 10 units, 20 bytes, after the
    // 16-byte fixed part.
    EXPECT_EQ(length, 16u + 20u);  // "Parameters", the key's own name
    // The full name needs more than the fixed part: the fixed part and what fits of the name.
    std::fill(buffer.begin(), buffer.end(), 0xCC);
    // Ten bytes fit the 4-byte NameLength and 6 bytes of the name. Byte 10 must keep its fill.
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), 10, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 4 + kParameters.size() * 2);
    EXPECT_EQ(core::loadLe<ULONG>(buffer.data()), kParameters.size() * 2);
    EXPECT_EQ(buffer[10], 0xCC);
    // Three bytes cannot hold even the 4-byte NameLength, so nothing fits and the status is too
    // small rather than overflow.
    EXPECT_EQ(ZwQueryKey(key, KeyNameInformation, buffer.data(), 3, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
}

TEST_F(RegistryApi, AKeyWithSubkeysOrAFixedKeyCannotBeDeleted) {
    ASSERT_EQ(registry.createKey(std::string(kParameters) + "\\Child"), STATUS_SUCCESS);
    HANDLE key = openKey(kParameters);
    EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE);
    EXPECT_TRUE(registry.keyExists(kParameters));
    for (auto fixed : {"\\REGISTRY", "\\REGISTRY\\MACHINE", "\\REGISTRY\\USER"}) {
        // Each fixed key is opened through openKey, so its handle is recorded and closed by
        // TearDown.
        EXPECT_EQ(ZwDeleteKey(openKey(fixed)), STATUS_CANNOT_DELETE) << fixed;
    }
}

class NotAKey : public km::Object {
public:
    // Any non-key type will do; the calls must refuse the object by its type.
    const char* typeName() const override { return "file"; }
};

// Every call that takes a key handle, made with `handle`.
std::vector<std::pair<const char*, std::function<NTSTATUS(HANDLE)>>> keyHandleCalls() {
    // These are static so the capture-free lambdas below can use them; they stay alive after this
    // function returns.
    static core::OwnedUnicodeString valueName("Start");
    // The empty relative name, given with a root, stands for the root key itself.
    static core::OwnedUnicodeString relative("");
    static UCHAR buffer[128];
    static ULONG length;
    static ULONG data = 1;
    // Builds attributes naming "" relative to `root`, so the relative calls reach exactly the key
    // the handle refers to.
    auto attributesFor = [](HANDLE root) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, relative.get(), OBJ_KERNEL_HANDLE, root, nullptr);
        return attributes;
    };
    return {
        {"ZwQueryValueKey",
         [](HANDLE h) {
             return ZwQueryValueKey(h, valueName.get(), KeyValuePartialInformation, buffer, sizeof(buffer), &length);
         }},
        {"ZwEnumerateValueKey",
         [](HANDLE h) { return ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &length); }},
        {"ZwSetValueKey", [](HANDLE h) { return ZwSetValueKey(h, valueName.get(), 0, REG_DWORD, &data, 4); }},
        {"ZwDeleteValueKey", [](HANDLE h) { return ZwDeleteValueKey(h, valueName.get()); }},
        {"ZwQueryKey", [](HANDLE h) { return ZwQueryKey(h, KeyBasicInformation, buffer, sizeof(buffer), &length); }},
        {"ZwEnumerateKey",
         [](HANDLE h) { return ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof(buffer), &length); }},
        {"ZwFlushKey", [](HANDLE h) { return ZwFlushKey(h); }},
        {"ZwDeleteKey", [](HANDLE h) { return ZwDeleteKey(h); }},
        {"ZwOpenKey relative",
         [attributesFor](HANDLE h) {
             HANDLE out = nullptr;
             OBJECT_ATTRIBUTES attributes = attributesFor(h);
             NTSTATUS status = ZwOpenKey(&out, KEY_READ, &attributes);
             // A handle opened here is closed right away, so the fixture's handle count stays
             // balanced.
             if (NT_SUCCESS(status)) ZwClose(out);
             return status;
         }},
        {"ZwCreateKey relative",
         [attributesFor](HANDLE h) {
             HANDLE out = nullptr;
             OBJECT_ATTRIBUTES attributes = attributesFor(h);
             NTSTATUS status = ZwCreateKey(&out, KEY_READ, &attributes, 0, nullptr, 0, nullptr);
             if (NT_SUCCESS(status)) ZwClose(out);
             return status;
         }},
    };
}

TEST_F(RegistryApi, RefusesHandlesThatAreNotOpenKeys) {
    ASSERT_EQ(registry.createKey(kParameters), STATUS_SUCCESS);
    HANDLE closed = openKey(kParameters);
    // A handle that was valid once and is now closed, to tell it apart from one never issued.
    close(closed);
    auto other = km::ObjectRef<NotAKey>::adopt(new NotAKey);
    // Put into the handle table directly and recorded in handles_, so TearDown closes it like any
    // other.
    HANDLE otherHandle = machine.kernel().handles().insert(other.get());
    handles_.push_back(otherHandle);

    const std::vector<std::pair<const char*, std::pair<HANDLE, NTSTATUS>>> handles = {
        {"null", {nullptr, STATUS_INVALID_HANDLE}},
        {"never issued", {reinterpret_cast<HANDLE>(0x7770), STATUS_INVALID_HANDLE}},
        {"closed", {closed, STATUS_INVALID_HANDLE}},
        {"not a key", {otherHandle, STATUS_OBJECT_TYPE_MISMATCH}},
    };
    for (const auto& [call, invoke] : keyHandleCalls()) {
        for (const auto& [label, handleAndStatus] : handles) {
            // Copied out so `expected` can be changed for this call alone.
            auto [handle, expected] = handleAndStatus;
            // Without a root directory, a name is absolute: "" is not one.
            bool relative = std::string_view(call).ends_with("relative");
            // With no root, "" is taken as an absolute name and fails on syntax before any handle
            // is looked at.
            if (relative && handle == nullptr) expected = STATUS_OBJECT_PATH_SYNTAX_BAD;
            EXPECT_EQ(invoke(handle), expected) << call << " with a " << label << " handle";
        }
    }
    // No call, ZwDeleteKey included, touched the key through a bad handle.
    EXPECT_TRUE(registry.keyExists(kParameters));
}

TEST_F(RegistryApi, AKeyDeletedWhileOpenFailsEveryLaterCallOnItsHandles) {
    ASSERT_EQ(registry.setDword(kParameters, "Start", 3), STATUS_SUCCESS);
    HANDLE deleting = openKey(kParameters);
    // Two handles to one key: the one used to delete it and one left untouched.
    HANDLE other = openKey(kParameters);
    ASSERT_EQ(ZwDeleteKey(deleting), STATUS_SUCCESS);
    EXPECT_FALSE(registry.keyExists(kParameters));
    HANDLE unused = nullptr;
    // The path no longer resolves once the key is deleted, even while handles to it stay open.
    EXPECT_EQ(open(kParameters, unused), STATUS_OBJECT_NAME_NOT_FOUND);

    for (const auto& [call, invoke] : keyHandleCalls()) {
        // Every handle to the deleted key fails each call with STATUS_KEY_DELETED, not only the
        // handle that deleted it.
        EXPECT_EQ(invoke(deleting), STATUS_KEY_DELETED) << call;
        EXPECT_EQ(invoke(other), STATUS_KEY_DELETED) << call;
    }
    // Recreating the path makes a new key; the old handles stay deleted.
    ASSERT_EQ(create(kParameters, unused), STATUS_SUCCESS);
    // `other` still refers to the deleted key, not to the new key now at the same path.
    EXPECT_EQ(setDword(other, "Start", 1), STATUS_KEY_DELETED);

    // A whole tree deleted through the registry does the same to handles below it.
    HANDLE services = openKey("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qzhbulk");
    HANDLE fresh = openKey(kParameters);
    // Deleting from SYSTEM down removes both keys still held open here.
    ASSERT_EQ(registry.deleteKeyTree("\\REGISTRY\\MACHINE\\SYSTEM"), STATUS_SUCCESS);
    EXPECT_EQ(setDword(services, "Start", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(setDword(fresh, "Start", 1), STATUS_KEY_DELETED);
}

TEST_F(RegistryApi, RefusesMissingAndMalformedParameters) {
    ASSERT_EQ(registry.setDword(kParameters, "Start", 3), STATUS_SUCCESS);
    HANDLE key = openKey(kParameters);
    core::OwnedUnicodeString name(kParameters);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), 0, nullptr, nullptr);
    HANDLE out = nullptr;
    // A null output handle pointer is refused before the name is looked at.
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwCreateKey(nullptr, KEY_READ, &attributes, 0, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    // Create options with an unknown bit set are refused.
    EXPECT_EQ(ZwCreateKey(&out, KEY_READ, &attributes, 0, nullptr, 0x100, nullptr), STATUS_INVALID_PARAMETER);
    OBJECT_ATTRIBUTES shortAttributes = attributes;
    // A Length field smaller than the structure makes the whole attributes block invalid.
    shortAttributes.Length = 8;
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, &shortAttributes), STATUS_INVALID_PARAMETER);

    UNICODE_STRING odd = *name.get();
    // Three bytes is not a whole number of UTF-16 units, so the name is invalid.
    odd.Length = 3;
    attributes.ObjectName = &odd;
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
    // Length 4 with no buffer cannot be read, so the call fails with an access violation.
    UNICODE_STRING nullBuffer{4, 4, nullptr};
    attributes.ObjectName = &nullBuffer;
    EXPECT_EQ(ZwOpenKey(&out, KEY_READ, &attributes), STATUS_ACCESS_VIOLATION);
    // None of the failed opens wrote a handle to `out`.
    EXPECT_EQ(out, nullptr);

    core::OwnedUnicodeString start("Start");
    UCHAR buffer[64];
    ULONG length = 0;
    // ResultLength is required: a null pointer is refused even when the buffer is large enough.
    EXPECT_EQ(ZwQueryValueKey(key, start.get(), KeyValuePartialInformation, buffer, sizeof(buffer), nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer with a non-zero length is an access violation. The same null buffer with
    // length 0 is a size query.
    EXPECT_EQ(ZwQueryValueKey(key, start.get(), KeyValuePartialInformation, nullptr, 64, &length),
              STATUS_ACCESS_VIOLATION);
    // KeyCachedInformation is not a class ZwQueryKey answers.
    EXPECT_EQ(ZwQueryKey(key, KeyCachedInformation, buffer, sizeof(buffer), &length), STATUS_INVALID_PARAMETER);
    // Four bytes of data from a null pointer is an access violation, unlike null with length 0.
    EXPECT_EQ(ZwSetValueKey(key, start.get(), 0, REG_DWORD, nullptr, 4), STATUS_ACCESS_VIOLATION);
    UNICODE_STRING oddValue = *start.get();
    oddValue.Length = 3;
    // An odd-length value name is an invalid parameter, while an odd key name is an invalid object
    // name.
    EXPECT_EQ(ZwSetValueKey(key, &oddValue, 0, REG_DWORD, buffer, 4), STATUS_INVALID_PARAMETER);
    // None of the refused calls changed the stored value.
    EXPECT_EQ(registry.getDword(kParameters, "Start"), 3u);
}

// ---- Failure injection ------------------------------------------------------------

enum class Call { Open, Create, QueryStart, QueryOther, SetStart, EnumerateStart, DeleteStart, DeleteKey };

const char* toString(Call call) {
    switch (call) {
        case Call::Open: return "open";
        case Call::Create: return "create";
        case Call::QueryStart: return "query Start";
        case Call::QueryOther: return "query Other";
        case Call::SetStart: return "set Start";
        case Call::EnumerateStart: return "enumerate Start";
        case Call::DeleteStart: return "delete Start";
        case Call::DeleteKey: return "delete key";
    }
    // Reached only for a value outside the enumerators; the switch covers each named one.
    return "?";
}

TEST_F(RegistryApi, InjectedFailuresFireOnTheirKeyValueAndOperationOnly) {
    struct Case {
        const char* label;
        std::string keyPath;
        std::optional<std::string> valueName;
        km::RegistryOperation operation;
        unsigned count;
        // Run in order against one handle. Only calls that match the armed key, value and
        // operation use up its count.
        std::vector<std::pair<Call, NTSTATUS>> calls;  // in order, with the status each must give
    };
    const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
    // The path upper-cased, to show that the armed path matches in any case.
    const std::string shouted = core::toUtf8(core::toUpper(core::toUtf16(kParameters)));
    const std::vector<Case> cases = {
        {"once on a value",
         std::string(kParameters),
         "Start",
         km::RegistryOperation::Query,
         1,
         {{Call::QueryOther, STATUS_SUCCESS}, {Call::QueryStart, injected}, {Call::QueryStart, STATUS_SUCCESS}}},
        {"always on a value, any spelling",
         shouted,
         "START",
         km::RegistryOperation::Query,
         km::Registry::kAlways,
         {{Call::QueryStart, injected},
          {Call::QueryStart, injected},
          {Call::EnumerateStart, injected},
          {Call::QueryOther, STATUS_SUCCESS},
          {Call::SetStart, STATUS_SUCCESS},
          {Call::QueryStart, injected}}},
        {"twice on setting a value",
         std::string(kParameters),
         "Start",
         km::RegistryOperation::Set,
         2,
         {{Call::SetStart, injected}, {Call::QueryStart, STATUS_SUCCESS}, {Call::SetStart, injected},
          {Call::SetStart, STATUS_SUCCESS}}},
        {"once on opening the key",
         std::string(kParameters),
         std::nullopt,
         km::RegistryOperation::Open,
         1,
         {{Call::Create, STATUS_SUCCESS}, {Call::QueryStart, STATUS_SUCCESS}, {Call::Open, injected},
          {Call::Open, STATUS_SUCCESS}}},
        {"always on the key, any operation",
         std::string(kParameters),
         std::nullopt,
         km::RegistryOperation::Any,
         km::Registry::kAlways,
         {{Call::Open, injected},
          {Call::Create, injected},
          {Call::QueryStart, injected},
          {Call::QueryOther, injected},
          {Call::SetStart, injected},
          {Call::EnumerateStart, injected},
          {Call::DeleteStart, injected},
          {Call::DeleteKey, injected}}},
        {"on deleting the key",
         std::string(kParameters),
         std::nullopt,
         km::RegistryOperation::Delete,
         1,
         {{Call::QueryStart, STATUS_SUCCESS}, {Call::DeleteKey, injected}, {Call::QueryStart, STATUS_SUCCESS}}},
        {"on another key",
         std::string(kParameters) + "\\Child",
         std::nullopt,
         km::RegistryOperation::Any,
         km::Registry::kAlways,
         {{Call::Open, STATUS_SUCCESS}, {Call::Create, STATUS_SUCCESS}, {Call::QueryStart, STATUS_SUCCESS},
          {Call::SetStart, STATUS_SUCCESS}, {Call::DeleteStart, STATUS_SUCCESS}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Start and Other are reset before each case, so earlier successful sets or deletes do not
        // carry over.
        ASSERT_EQ(registry.setDword(kParameters, "Start", 3), STATUS_SUCCESS);
        ASSERT_EQ(registry.setDword(kParameters, "Other", 1), STATUS_SUCCESS);
        // Opened before the failure is armed, so this open does not use up an Open failure.
        HANDLE key = openKey(kParameters);
        // From here on, calls matching the path, optional value and operation get `injected`. The
        // count of times is `count`, or every time for kAlways.
        registry.injectFailure(c.keyPath, c.valueName, c.operation, injected, c.count);
        for (auto [call, expected] : c.calls) {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            HANDLE opened = nullptr;
            switch (call) {
                case Call::Open: status = open(kParameters, opened); break;
                case Call::Create: status = create(kParameters, opened); break;
                // Query, set, enumerate and delete on the value go through `key`, the handle
                // opened before arming.
                case Call::QueryStart: queryData(key, "Start", status); break;
                case Call::QueryOther: queryData(key, "Other", status); break;
                case Call::SetStart: status = setDword(key, "Start", 9); break;
                case Call::EnumerateStart: {
                    UCHAR buffer[64];
                    ULONG length = 0;
                    status = ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &length);
                    break;
                }
                case Call::DeleteStart: {
                    core::OwnedUnicodeString name("Start");
                    status = ZwDeleteValueKey(key, name.get());
                    break;
                }
                case Call::DeleteKey: status = ZwDeleteKey(key); break;
            }
            // For example, "once on opening the key": Create and QueryStart succeed because they
            // are not Open operations. The first Open fails, and the second succeeds once the
            // single failure is spent.
            EXPECT_EQ(status, expected) << toString(call);
            // A failed call leaves nothing behind, not even a handle.
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(opened, nullptr) << toString(call);
            }
        }
        // Cleared before the next case, so a kAlways failure cannot reach later cases or the
        // handle cleanup below.
        registry.clearInjectedFailures();
        EXPECT_TRUE(registry.keyExists(kParameters));
        // Failed sets and deletes changed nothing.
        if (c.operation == km::RegistryOperation::Any && c.keyPath == kParameters) {
            EXPECT_EQ(registry.getDword(kParameters, "Start"), 3u);
        }
        // Iterates a copy, because close erases from handles_. This leaves the list empty for the
        // next case.
        for (HANDLE h : std::vector<HANDLE>(handles_)) close(h);
    }
}

TEST_F(RegistryApi, AnInjectedCreateFailureCreatesNothing) {
    std::string child = std::string(kParameters) + "\\Child";
    ASSERT_EQ(registry.createKey(kParameters), STATUS_SUCCESS);
    // The failure names the child's full path, so the key that create would make carries the
    // failure.
    registry.injectFailure(child, std::nullopt, km::RegistryOperation::Create, STATUS_DISK_FULL);
    HANDLE handle = nullptr;
    EXPECT_EQ(create(child, handle), STATUS_DISK_FULL);
    // The refused create left no key behind.
    EXPECT_FALSE(registry.keyExists(child));
    // Relative to an open key, the same key is named the same way.
    registry.injectFailure(child, std::nullopt, km::RegistryOperation::Create, STATUS_DISK_FULL);
    // "child" in lower case, under a handle to Parameters, still resolves to the armed path.
    EXPECT_EQ(create("child", handle, nullptr, openKey(kParameters)), STATUS_DISK_FULL);
    EXPECT_FALSE(registry.keyExists(child));
    // With no failure left armed, the same create now succeeds.
    EXPECT_EQ(create(child, handle), STATUS_SUCCESS);
}

// ---- The verifier -----------------------------------------------------------------------

TEST(RegistryApiVerifier, EveryCallAtDispatchLevelIsAFindingNamingIt) {
    // Static so the capture-free lambdas can reach it. Its zeroed contents do not matter: each
    // call must fail on the level check.
    static OBJECT_ATTRIBUTES attributes{};
    std::vector<std::pair<const char*, std::function<NTSTATUS(HANDLE)>>> calls = keyHandleCalls();
    calls.emplace_back("ZwOpenKey", [](HANDLE) {
        HANDLE out;
        return ZwOpenKey(&out, KEY_READ, &attributes);
    });
    calls.emplace_back("ZwCreateKey", [](HANDLE) {
        HANDLE out;
        return ZwCreateKey(&out, KEY_READ, &attributes, 0, nullptr, 0, nullptr);
    });
    for (const auto& [name, invoke] : calls) {
        // The relative forms are the same calls as their plain ones.
        std::string call = std::string(name).substr(0, std::string(name).find(' '));
        // A fresh machine for each call, so each failure is taken from a machine that has recorded
        // only that one.
        sim::Machine machine;
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Every call, given a null handle, must throw at DISPATCH_LEVEL instead of returning a
        // status.
        EXPECT_THROW(invoke(nullptr), sim::MachineFailure) << call;
        // The IRQL is lowered again after the throw, so the machine's later steps run at the old
        // level.
        KeLowerIrql(old);
        // The thrown failure is also kept by the machine, and its report must name the call and
        // the level.
        auto failure = machine.takeFailure();
        ASSERT_TRUE(failure) << call;
        EXPECT_EQ(failure->kind, sim::FailureKind::Verifier) << call;
        EXPECT_NE(failure->report.find(call + " called at DISPATCH_LEVEL"), std::string::npos) << failure->report;
    }
}

}  // namespace
