/*
 * Tests a simulated kernel file system through the Zw* file calls on a fresh sim::Machine per
 * test, with host files kept under the machine's sandbox folder. The fixture's create, open, read
 * and write helpers wrap ZwCreateFile, ZwReadFile and ZwWriteFile and check the IO_STATUS_BLOCK
 * against the returned status. contents reads a file through files() directly, not through a
 * handle. The fixture's destructor demands an empty handle table, so each test must ZwClose every
 * handle a successful create gave it. The kDispositions table drives three tests, one each for a
 * present file, a missing file and a missing folder.
 */
#include "platform/kernel/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core/unicode.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/handle_table.h"
#include "platform/machine/machine.h"

namespace {

namespace fs = std::filesystem;

// Default access for open. AccessIsChecked shows that a handle lacking either right is refused the
// other operation.
constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Default create options. The synchronous flag gives the handle a current position that reads and
// writes with no offset use, and NoCurrentPositionWithoutSynchronousIo shows a handle without it
// refusing such a read. The non-directory flag makes a folder open fail with
// STATUS_FILE_IS_A_DIRECTORY.
constexpr ULONG kSyncFile = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

// Each test gets its own machine member, so files, handles and injected failures never carry over
// between tests.
class FilesTest : public ::testing::Test {
protected:
    // Runs after the test body, so a handle left open fails the test that leaked it. A failed
    // create hands out no handle, which is why tests close only after a success.
    ~FilesTest() override {
        EXPECT_EQ(machine.kernel().handles().size(), 0u) << "a test left a file handle open";
    }

    km::FileSystem& files() { return machine.kernel().files(); }

    // Returns the raw status and leaves the handle and the status block to the caller. The name is
    // matched case-insensitively as a kernel handle, and the file is shared for reading only.
    // ioStatus is zeroed first, so fields the call leaves alone read as zero. unicodeName must
    // live until ZwCreateFile returns, because attributes points into it.
    NTSTATUS create(std::string_view name, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE& handle,
                    IO_STATUS_BLOCK& ioStatus) {
        core::OwnedUnicodeString unicodeName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, unicodeName.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        ioStatus = IO_STATUS_BLOCK{};
        return ZwCreateFile(&handle, access, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                            disposition, options, nullptr, 0);
    }

    // Shorthand for a create that must succeed. Its defaults open or create a read-write
    // synchronous file. On failure it records the test failure and returns the handle as create
    // left it, which starts as nullptr.
    HANDLE open(std::string_view name, ACCESS_MASK access = kReadWrite, ULONG disposition = FILE_OPEN_IF,
                ULONG options = kSyncFile) {
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus;
        NTSTATUS status = create(name, access, disposition, options, handle, ioStatus);
        EXPECT_EQ(status, STATUS_SUCCESS) << core::statusName(status);
        return handle;
    }

    // Reads up to `length` bytes; the status and Information come back too.
    std::string read(HANDLE handle, ULONG length, std::optional<LONGLONG> offset, NTSTATUS& status,
                     ULONG_PTR& information) {
        // The buffer is sized to length so ZwReadFile can fill it. It is then cut to Information
        // on success, or emptied on failure. For example, reading 100 bytes at offset 8 of "hello
        // World" reports Information 3 and returns "rld".
        std::string buffer(length, '\0');
        IO_STATUS_BLOCK ioStatus{};
        LARGE_INTEGER byteOffset{};
        if (offset) byteOffset.QuadPart = *offset;
        // A null ByteOffset asks for the handle's current position, which only a synchronous
        // handle has.
        status = ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer.data(), length,
                            offset ? &byteOffset : nullptr, nullptr);
        EXPECT_EQ(ioStatus.Status, status);
        information = ioStatus.Information;
        buffer.resize(NT_SUCCESS(status) ? information : 0);
        return buffer;
    }

    // On success the whole text must be written. Information below text.size() fails the test, so
    // partial writes are never accepted.
    NTSTATUS write(HANDLE handle, std::string text, std::optional<LONGLONG> offset = std::nullopt) {
        IO_STATUS_BLOCK ioStatus{};
        LARGE_INTEGER byteOffset{};
        if (offset) byteOffset.QuadPart = *offset;
        NTSTATUS status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, text.data(), ULONG(text.size()),
                                      offset ? &byteOffset : nullptr, nullptr);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(ioStatus.Information, text.size());
        }
        return status;
    }

    // The "<missing>" marker never equals an expected contents value, even "". A file that
    // vanished therefore cannot pass as an empty one.
    std::string contents(std::string_view name) {
        auto bytes = files().readFile(name);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }

    sim::Machine machine;
};

// One row of expected create outcomes for a single disposition: the status and Information when
// the file exists, the contents left behind, and the status and Information when it does not.
struct DispositionCase {
    ULONG disposition;
    NTSTATUS whenPresent;
    ULONG_PTR informationWhenPresent;
    const char* contentsAfter;  // of a file that held "old"
    NTSTATUS whenMissing;
    ULONG_PTR informationWhenMissing;
};

// For example, FILE_CREATE on a present file gives STATUS_OBJECT_NAME_COLLISION with FILE_EXISTS
// and keeps "old". On a missing file it gives STATUS_SUCCESS with FILE_CREATED. The supersede and
// overwrite rows leave "" behind because they truncate.
const DispositionCase kDispositions[] = {
    {FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, "", STATUS_SUCCESS, FILE_CREATED},
    {FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, "old", STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
    {FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old", STATUS_SUCCESS, FILE_CREATED},
    {FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, "old", STATUS_SUCCESS, FILE_CREATED},
    {FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, "", STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
    {FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, "", STATUS_SUCCESS, FILE_CREATED},
};

TEST_F(FilesTest, DispositionsAgainstAPresentFile) {
    for (const auto& c : kDispositions) {
        SCOPED_TRACE(c.disposition);
        // "old" is written again for each row, so a truncating row cannot change what the next row
        // starts from.
        files().writeFile("\\??\\C:\\fw\\image.bin", "old");
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus;
        EXPECT_EQ(create("\\??\\C:\\fw\\image.bin", kReadWrite, c.disposition, kSyncFile, handle, ioStatus),
                  c.whenPresent);
        EXPECT_EQ(ioStatus.Status, c.whenPresent);
        EXPECT_EQ(ioStatus.Information, c.informationWhenPresent);
        // Only a successful create produces a handle to close.
        if (NT_SUCCESS(c.whenPresent)) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
        EXPECT_EQ(contents("\\??\\C:\\fw\\image.bin"), c.contentsAfter);
    }
}

TEST_F(FilesTest, DispositionsAgainstAMissingFile) {
    // Creating a sibling file makes the fw folder exist, so the missing-file rows test a missing
    // name rather than a missing path.
    files().writeFile("\\??\\C:\\fw\\other.bin", "");  // the folder exists
    for (const auto& c : kDispositions) {
        SCOPED_TRACE(c.disposition);
        // Each disposition gets its own name, so a file created by one row cannot make the next
        // row's file present.
        std::string name = "\\??\\C:\\fw\\new" + std::to_string(c.disposition) + ".bin";
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus;
        EXPECT_EQ(create(name, kReadWrite, c.disposition, kSyncFile, handle, ioStatus), c.whenMissing);
        EXPECT_EQ(ioStatus.Information, c.informationWhenMissing);
        // The file exists afterwards exactly when the row expects the create to succeed.
        EXPECT_EQ(files().exists(name), NT_SUCCESS(c.whenMissing));
        if (NT_SUCCESS(c.whenMissing)) {
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
    }
}

TEST_F(FilesTest, MissingFolderIsAPathNotFound) {
    for (const auto& c : kDispositions) {
        SCOPED_TRACE(c.disposition);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus;
        // Every disposition, including those that would create the file, must fail the same way
        // when the folder is absent. None may create the folder either, which the check after the
        // loop confirms.
        EXPECT_EQ(create("\\??\\C:\\nowhere\\image.bin", kReadWrite, c.disposition, kSyncFile, handle, ioStatus),
                  STATUS_OBJECT_PATH_NOT_FOUND);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_FALSE(files().exists("\\??\\C:\\nowhere"));
}

TEST_F(FilesTest, NamesAreCaseInsensitive) {
    files().writeFile("\\??\\C:\\Fw\\Image.BIN", "firmware");
    // The host path keeps the case the file was stored with ("Fw", "Image.BIN"), whatever case a
    // later name uses.
    fs::path expected = machine.sandbox() / "C" / "Fw" / "Image.BIN";
    for (const char* spelling : {"\\??\\C:\\Fw\\Image.BIN", "\\??\\c:\\FW\\image.bin", "\\DosDevices\\C:\\fw\\IMAGE.bin",
                                 "\\dosdevices\\c:\\fW\\iMaGe.BiN"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(files().hostPath(spelling), expected);
        HANDLE handle = open(spelling, GENERIC_READ, FILE_OPEN);
        NTSTATUS status;
        ULONG_PTR information;
        EXPECT_EQ(read(handle, 64, 0, status, information), "firmware");
        ZwClose(handle);
    }
    // A new component takes the case it is given; existing ones keep theirs.
    ZwClose(open("\\??\\C:\\FW\\NewLog.Txt", kReadWrite, FILE_CREATE));
    // The new file lands in the existing "Fw" folder rather than in a new "FW" one.
    EXPECT_TRUE(fs::is_regular_file(machine.sandbox() / "C" / "Fw" / "NewLog.Txt"));
    // hostPath maps a name whose file and folder do not exist, and drive D goes to its own sandbox
    // folder.
    EXPECT_EQ(files().hostPath("\\??\\D:\\x\\y.bin"), machine.sandbox() / "D" / "x" / "y.bin");
}

TEST_F(FilesTest, NamesOutsideTheSandboxAreRefused) {
    // Sits just outside the sandbox. After every case it must still not exist, which proves no
    // spelling escaped.
    const fs::path outside = machine.sandbox().parent_path() / "escape.txt";
    struct Case {
        std::u16string name;
        NTSTATUS status;
    };
    // Names with a drive prefix but a bad component give STATUS_OBJECT_NAME_INVALID. Examples are
    // "." or "..", a forward slash, an empty or trailing component, a stream colon, an embedded
    // NUL, a 256-character component and a bare drive. Names that are not drive paths at all give
    // STATUS_OBJECT_PATH_SYNTAX_BAD, such as host paths, plain relative names, other namespaces,
    // UNC, a digit drive and "C:" with no separator. The NUL case passes length 18 so the
    // characters after the NUL stay in the name.
    const Case cases[] = {
        {u"", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\..\\escape.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\fw\\..\\..\\..\\escape.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\.\\escape.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\fw/../../../escape.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\fw\\\\escape.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\fw\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\escape.txt:stream", STATUS_OBJECT_NAME_INVALID},
        {std::u16string(u"\\??\\C:\\esc\0ape.txt", 18), STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\" + std::u16string(256, u'a'), STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:", STATUS_OBJECT_NAME_INVALID},
        {u"/tmp/escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"C:\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\HarddiskVolume1\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Registry\\Machine\\escape", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\UNC\\server\\share\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\1:\\escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:escape.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::toUtf8(c.name));
        km::ResolvedName resolved;
        // resolve and ZwCreateFile must give the same status for each name.
        EXPECT_EQ(files().resolve(c.name, resolved), c.status);

        core::OwnedUnicodeString name(c.name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, name.get(), OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus{};
        // FILE_OVERWRITE_IF would create the target if a name slipped through, so the fs::exists
        // check below catches any escape.
        EXPECT_EQ(ZwCreateFile(&handle, kReadWrite, &attributes, &ioStatus, nullptr, 0, 0, FILE_OVERWRITE_IF,
                               kSyncFile, nullptr, 0),
                  c.status);
        EXPECT_EQ(handle, nullptr);
        EXPECT_FALSE(fs::exists(outside));
    }
    // hostPath throws for such a name instead of returning a status.
    EXPECT_THROW(files().hostPath("\\??\\C:\\..\\escape.txt"), std::invalid_argument);

    // A link inside the sandbox is not followed.
    fs::create_directory_symlink(machine.sandbox().parent_path(), machine.sandbox() / "C" / "link");
    km::ResolvedName resolved;
    EXPECT_EQ(files().resolve(u"\\??\\C:\\link\\escape.txt", resolved), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(FilesTest, ReadsAndWritesAtOffsetsAndTheCurrentPosition) {
    HANDLE handle = open("\\??\\C:\\data.bin", kReadWrite, FILE_CREATE);
    // The first write starts at 0 on a new file. The second continues at 6, giving "hello world".
    // Writing "W" at offset 6 then gives "hello World", 11 bytes.
    EXPECT_EQ(write(handle, "hello "), STATUS_SUCCESS);
    EXPECT_EQ(write(handle, "world"), STATUS_SUCCESS);  // continues at the current position
    EXPECT_EQ(write(handle, "W", 6), STATUS_SUCCESS);
    EXPECT_EQ(contents("\\??\\C:\\data.bin"), "hello World");

    NTSTATUS status;
    ULONG_PTR information;
    // Reading 5 bytes at 0 moves the position to 5, so the following read of 3 with no offset
    // returns bytes 5 to 7.
    EXPECT_EQ(read(handle, 5, 0, status, information), "hello");
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(read(handle, 3, std::nullopt, status, information), " Wo");
    // A short read returns what there is.
    EXPECT_EQ(read(handle, 100, 8, status, information), "rld");
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(information, 3u);
    // At or past the end: STATUS_END_OF_FILE and nothing.
    for (LONGLONG offset : {11, 12, 1000}) {
        read(handle, 4, offset, status, information);
        EXPECT_EQ(status, STATUS_END_OF_FILE);
        EXPECT_EQ(information, 0u);
    }
    // The short read at 8 left the position at 11, the end of the file.
    read(handle, 4, std::nullopt, status, information);
    EXPECT_EQ(status, STATUS_END_OF_FILE);

    FILE_POSITION_INFORMATION position{};
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_EQ(ZwQueryInformationFile(handle, &ioStatus, &position, sizeof position, FilePositionInformation),
              STATUS_SUCCESS);
    // The position is still 11, so none of the end-of-file reads moved it.
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 11);
    EXPECT_EQ(ioStatus.Information, sizeof position);
    ZwClose(handle);
}

TEST_F(FilesTest, AccessIsChecked) {
    files().writeFile("\\??\\C:\\data.bin", "abc");
    HANDLE readOnly = open("\\??\\C:\\data.bin", GENERIC_READ, FILE_OPEN);
    EXPECT_EQ(write(readOnly, "x", 0), STATUS_ACCESS_DENIED);
    // SYNCHRONIZE is needed because the default options ask for synchronous I/O.
    // CreateParametersAreChecked shows such a create is refused without it.
    HANDLE writeOnly = open("\\??\\C:\\data.bin", FILE_WRITE_DATA | SYNCHRONIZE, FILE_OPEN);
    NTSTATUS status;
    ULONG_PTR information;
    read(writeOnly, 1, 0, status, information);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(contents("\\??\\C:\\data.bin"), "abc");

    // An append-only handle writes at the end whatever offset it names.
    HANDLE appendOnly = open("\\??\\C:\\data.bin", FILE_APPEND_DATA | SYNCHRONIZE, FILE_OPEN);
    EXPECT_EQ(write(appendOnly, "de", 0), STATUS_SUCCESS);
    EXPECT_EQ(contents("\\??\\C:\\data.bin"), "abcde");
    for (HANDLE h : {readOnly, writeOnly, appendOnly}) ZwClose(h);
}

TEST_F(FilesTest, CreateParametersAreChecked) {
    files().writeFile("\\??\\C:\\data.bin", "abc");
    struct Case {
        const char* what;
        ACCESS_MASK access;
        ULONG disposition;
        ULONG options;
        NTSTATUS status;
    };
    // Disposition 6 is just past FILE_OVERWRITE_IF, the highest disposition in kDispositions.
    const Case cases[] = {
        {"unknown disposition", kReadWrite, 6, kSyncFile, STATUS_INVALID_PARAMETER},
        {"synchronous without SYNCHRONIZE", FILE_READ_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
         STATUS_INVALID_PARAMETER},
        {"file and folder at once", kReadWrite, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
         STATUS_INVALID_PARAMETER},
        {"a file opened as a folder", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
        {"a folder opened as a file", GENERIC_READ, FILE_OPEN, kSyncFile, STATUS_FILE_IS_A_DIRECTORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK ioStatus;
        // Only the folder case opens the drive root; the others open a plain file that exists.
        std::string name = c.status == STATUS_FILE_IS_A_DIRECTORY ? "\\??\\C:\\" : "\\??\\C:\\data.bin";
        EXPECT_EQ(create(name, c.access, c.disposition, c.options, handle, ioStatus), c.status);
        // No failing case may hand out a handle.
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(FilesTest, NoCurrentPositionWithoutSynchronousIo) {
    files().writeFile("\\??\\C:\\data.bin", "abc");
    // Without FILE_SYNCHRONOUS_IO_NONALERT the handle has no current position, so only reads with
    // an explicit offset work. No SYNCHRONIZE access is needed here.
    HANDLE handle = open("\\??\\C:\\data.bin", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    NTSTATUS status;
    ULONG_PTR information;
    read(handle, 1, std::nullopt, status, information);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read(handle, 3, 0, status, information), "abc");
    ZwClose(handle);
}

TEST_F(FilesTest, StandardInformation) {
    files().writeFile("\\??\\C:\\fw\\image.bin", std::string(5000, 'x'));
    HANDLE handle = open("\\??\\C:\\fw\\image.bin", GENERIC_READ, FILE_OPEN);
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_EQ(ZwQueryInformationFile(handle, &ioStatus, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, sizeof info);
    EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
    // 5000 bytes take an allocation of 8192, which is 5000 rounded up to a multiple of 4096.
    EXPECT_EQ(info.AllocationSize.QuadPart, 8192);
    EXPECT_EQ(info.NumberOfLinks, 1u);
    EXPECT_EQ(info.Directory, FALSE);
    EXPECT_EQ(info.DeletePending, FALSE);

    // A buffer one byte short of the structure is refused, and FileBasicInformation is not a
    // supported class.
    EXPECT_EQ(ZwQueryInformationFile(handle, &ioStatus, &info, sizeof info - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(ZwQueryInformationFile(handle, &ioStatus, &info, sizeof info, FileBasicInformation),
              STATUS_INVALID_INFO_CLASS);
    ZwClose(handle);

    // The folder is named in a different case than it was stored, and it opens only with
    // FILE_DIRECTORY_FILE. Reading from it gives STATUS_INVALID_DEVICE_REQUEST.
    HANDLE folder = open("\\??\\C:\\FW", GENERIC_READ, FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    EXPECT_EQ(ZwQueryInformationFile(folder, &ioStatus, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.Directory, TRUE);
    NTSTATUS status;
    ULONG_PTR information;
    read(folder, 1, 0, status, information);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    ZwClose(folder);

    // After ZwClose the handle value is stale and is rejected.
    EXPECT_EQ(ZwQueryInformationFile(folder, &ioStatus, &info, sizeof info, FileStandardInformation),
              STATUS_INVALID_HANDLE);
}

TEST_F(FilesTest, InjectedFailures) {
    files().writeFile("\\??\\C:\\fw\\image.bin", "abc");
    // Any spelling of the name is the same file.
    files().injectFailure("\\DosDevices\\c:\\FW\\IMAGE.BIN", km::FileOperation::Open, STATUS_SHARING_VIOLATION);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK ioStatus;
    EXPECT_EQ(create("\\??\\C:\\fw\\image.bin", kReadWrite, FILE_OPEN, kSyncFile, handle, ioStatus),
              STATUS_SHARING_VIOLATION);
    handle = open("\\??\\C:\\fw\\image.bin", kReadWrite, FILE_OPEN);  // only the next open

    // Repeat::Always makes every write fail until the failures are cleared, so both writes below
    // fail and the contents stay "abc".
    files().injectFailure("\\??\\C:\\fw\\image.bin", km::FileOperation::Write, STATUS_DISK_FULL, km::Repeat::Always);
    // With no repeat argument the failure hits only the next read, as the second read shows.
    files().injectFailure("\\??\\C:\\fw\\image.bin", km::FileOperation::Read, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(write(handle, "xyz", 0), STATUS_DISK_FULL);
    EXPECT_EQ(write(handle, "xyz", 0), STATUS_DISK_FULL);
    EXPECT_EQ(contents("\\??\\C:\\fw\\image.bin"), "abc");
    NTSTATUS status;
    ULONG_PTR information;
    read(handle, 3, 0, status, information);
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(read(handle, 3, 0, status, information), "abc");

    // This removes the Always write failure, so the next write at 0 replaces "abc" with "xyz".
    files().clearInjectedFailures();
    EXPECT_EQ(write(handle, "xyz", 0), STATUS_SUCCESS);
    EXPECT_EQ(contents("\\??\\C:\\fw\\image.bin"), "xyz");
    ZwClose(handle);
}

TEST_F(FilesTest, BadHandlesAndBuffers) {
    IO_STATUS_BLOCK ioStatus{};
    char buffer[4];
    // The value is one no create returned, so the handle table does not know it.
    EXPECT_EQ(ZwReadFile(reinterpret_cast<HANDLE>(0x1234), nullptr, nullptr, nullptr, &ioStatus, buffer, 4, nullptr,
                         nullptr),
              STATUS_INVALID_HANDLE);
    // The default FILE_OPEN_IF creates data.bin, which is empty.
    HANDLE handle = open("\\??\\C:\\data.bin");
    // A null buffer with a nonzero length is refused before any read.
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, nullptr, 4, nullptr, nullptr),
              STATUS_INVALID_USER_BUFFER);
    LARGE_INTEGER negative{};
    negative.QuadPart = -5;
    // A negative explicit offset is refused.
    EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 4, &negative, nullptr),
              STATUS_INVALID_PARAMETER);
    ZwClose(handle);
}

TEST_F(FilesTest, FileCallsArePassiveOnly) {
    KIRQL old;
    // At DISPATCH_LEVEL any Zw file call is a machine failure, which create surfaces as a thrown
    // sim::MachineFailure.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK ioStatus;
    EXPECT_THROW(create("\\??\\C:\\data.bin", kReadWrite, FILE_OPEN_IF, kSyncFile, handle, ioStatus),
                 sim::MachineFailure);
    // The IRQL is restored before the failure is taken, so the checks below and the fixture's
    // destructor run at the old level.
    KeLowerIrql(old);
    auto failure = machine.takeFailure();
    ASSERT_TRUE(failure.has_value());
    // The failure report must name the call made at the wrong IRQL, and no file may have been
    // created.
    EXPECT_NE(failure->report.find("ZwCreateFile"), std::string::npos);
    EXPECT_FALSE(files().exists("\\??\\C:\\data.bin"));
}

}  // namespace
