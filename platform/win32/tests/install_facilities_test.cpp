// What a program that installs drivers uses: the command-line rule, known
// folders and version resources, device enumeration, program starts
// through the shell, and the driver store.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/app/win32_error.h"
#include "platform/kernel/registry_types.h"
#include "platform/machine/machine.h"
#include "platform/win32/command_line.h"
#include "platform/win32/driver_store.h"
#include "platform/win32/files_api.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/shell_api.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"
#include "platform/win32/version_api.h"

namespace {

using Strings = std::vector<std::string>;

// Each test gets a fresh machine, a System over it, and a current process named app.
class InstallFacilitiesTest : public ::testing::Test {
protected:
    sim::Machine machine;
    win32::System system{machine};
    win32::Process process{system, "app"};
    win32::Process::Scope scope{process};

    // Stores a file carrying a version record under the kernel name of a Win32 path, so version
    // and attribute queries can find it through that path.
    void write(const std::string& path, win32::FileVersion version) {
        machine.kernel().files().writeFile(win32::kernelFileName(path), win32::makeVersionedFile(version, "image"));
    }
};

TEST(CommandLineTest, ArgumentsSplitByTheRuntimeRule) {
    struct Case {
        const char* line;
        Strings arguments;
    } cases[] = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"C:\\Program Files\\Kit\\h.exe IDSTARTDB USB\\VID_3A9C&PID_0405 X.inf",
         {"C:\\Program", "Files\\Kit\\h.exe", "IDSTARTDB", "USB\\VID_3A9C&PID_0405", "X.inf"}},
        {"\"C:\\Program Files\\Kit\\h.exe\" x", {"C:\\Program Files\\Kit\\h.exe", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},  // two backslashes and a quote: one backslash, the quote opens
        {"a\\\"b", {"a\"b"}},          // one backslash and a quote: a literal quote
        {"a\\b\\\\c", {"a\\b\\\\c"}},  // backslashes before anything else are literal
        {"\"\"", {""}},
    };
    // Worked cases: an empty line has no arguments, but a bare pair of quotes makes one empty
    // argument. Quotes only group and are dropped, so a"b c"d is one argument. Inside quotes, a
    // doubled quote yields a literal quote, and an unquoted path containing a space splits in two.
    for (const Case& c : cases) EXPECT_EQ(win32::splitCommandLine(c.line), c.arguments) << c.line;
}

TEST_F(InstallFacilitiesTest, KnownFoldersAndVersionsOfFilesUnderAnySpelling) {
    char folder[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, folder), S_OK);
    EXPECT_STREQ(folder, "C:\\Program Files (x86)");
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_SYSTEM, nullptr, 0, folder), S_OK);
    EXPECT_STREQ(folder, "C:\\Windows\\System32");
    // For this id the call answers E_INVALIDARG and gives no folder.
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x7F, nullptr, 0, folder), E_INVALIDARG);

    // The version {1, 2, 300, 4} packs into 0x00010002 for the MS half and (300 << 16) | 4 for the
    // LS half. The file is then reached under a spelling that differs only in case.
    write("C:\\Windows\\System32\\drivers\\Kit.sys", {1, 2, 300, 4});
    const char* spelling = "c:\\WINDOWS\\system32\\DRIVERS\\kit.SYS";
    EXPECT_NE(GetFileAttributesA(spelling), INVALID_FILE_ATTRIBUTES);
    DWORD size = GetFileVersionInfoSizeA(spelling, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(spelling, 0, size, block.data()));
    LPVOID fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &fixed, &length));
    // The root query yields exactly one VS_FIXEDFILEINFO, copied out before its fields are read.
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, fixed, sizeof info);
    EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(info.dwFileVersionLS, (300u << 16) | 4u);
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &fixed, &length));

    // Missing, without a version block, or failing to open: no version.
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Windows\\System32\\none.sys", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A file without a version record also gives a size of 0.
    machine.kernel().files().writeFile("\\??\\C:\\plain.txt", std::string_view("text"));
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\plain.txt", nullptr), 0u);
    // The injected open failure affects one call, which gives 0 with ERROR_ACCESS_DENIED. The next
    // call on the same path finds the version again, and a relative path gives 0.
    machine.kernel().files().injectFailure(win32::kernelFileName(spelling), km::FileOperation::Open,
                                           STATUS_ACCESS_DENIED);
    EXPECT_EQ(GetFileVersionInfoSizeA(spelling, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_GT(GetFileVersionInfoSizeA(spelling, nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("relative\\kit.sys", nullptr), 0u);
}

TEST_F(InstallFacilitiesTest, EnumerationListsPresentNodesWithTheirHardwareIds) {
    pnp::DeviceDescription chip;
    chip.instanceId = "USB\\VID_0483&PID_DF11\\1";
    chip.hardwareIds = {"USB\\VID_0483&PID_DF11&REV_2200", "USB\\VID_0483&PID_DF11"};
    machine.pnp().plug(chip);
    machine.settle();

    // Asks for every present node of any class.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_DEVICE_INFO_SET);
    Strings found;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    // For each node, the property is first requested without a buffer; that fails with
    // ERROR_INSUFFICIENT_BUFFER and writes the size needed. The second call fills a buffer of that
    // size. The loop ends when the index passes the last node, leaving ERROR_NO_MORE_ITEMS.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        DWORD needed = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> ids(needed);
        DWORD type = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, ids.data(), needed, nullptr));
        EXPECT_EQ(type, REG_MULTI_SZ);
        // A REG_MULTI_SZ holds null-terminated strings end to end, with an empty string after the
        // last; the walk stops on that empty string.
        for (const char* id = reinterpret_cast<const char*>(ids.data()); *id; id += std::strlen(id) + 1) {
            found.emplace_back(id);
        }
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Across all present nodes, the ids found are exactly the plugged chip's two, in their stored
    // order.
    EXPECT_EQ(found, (Strings{"USB\\VID_0483&PID_DF11&REV_2200", "USB\\VID_0483&PID_DF11"}));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A set can be destroyed only once; a second call on the same handle fails.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));

    // No interface of the class: an empty set, not a failure.
    const GUID someClass = core::guidLiteral("{D9AD6106-BE47-FF95-74C1-7E68BC8DC766}");
    set = SetupDiGetClassDevsA(&someClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_DEVICE_INFO_SET);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &someClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);

    // With the failure injected, the call returns INVALID_DEVICE_INFO_SET with
    // ERROR_NOT_ENOUGH_MEMORY.
    system.injectFailure("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES), INVALID_DEVICE_INFO_SET);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(InstallFacilitiesTest, ShellExecuteRunsTheRegisteredProgramWithItsParametersSplit) {
    Strings seen;
    system.services().registerProgram("C:\\Kit\\helper.exe", [&](win32::Process&, const Strings& arguments) {
        seen = arguments;
        return 7;
    });
    // The parameters are split by the command-line rule, with the file as the first argument.
    // C:\Kit Two\x is unquoted and becomes two arguments, while "b c" stays one. A result above 32
    // means the start succeeded.
    HINSTANCE result = ShellExecuteA(nullptr, "runas", "C:\\Kit\\helper.exe", "C:\\Kit Two\\x a \"b c\"", nullptr,
                                     SW_HIDE);
    EXPECT_GT(reinterpret_cast<std::intptr_t>(result), 32);
    // The program runs apart from the caller, so seen is read only after waiting for it.
    system.shell().waitForPrograms();
    EXPECT_EQ(seen, (Strings{"C:\\Kit\\helper.exe", "C:\\Kit", "Two\\x", "a", "b c"}));
    std::vector<win32::LaunchRecord> launches = system.shell().launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].verb, "runas");
    EXPECT_EQ(launches[0].show, SW_HIDE);
    EXPECT_EQ(launches[0].exitCode, 7);

    // Nothing registered there, or a refused start: an answer of 32 or less.
    EXPECT_LE(reinterpret_cast<std::intptr_t>(ShellExecuteA(nullptr, "runas", "C:\\none.exe", "", nullptr, 0)), 32);
    system.shell().setShellExecuteFailure(SE_ERR_ACCESSDENIED);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(ShellExecuteA(nullptr, "runas", "C:\\Kit\\helper.exe", "", nullptr, 0)),
              SE_ERR_ACCESSDENIED);
    system.shell().waitForPrograms();
    launches = system.shell().launches();
    // Three launches are recorded: the first run, the unregistered file and the refused start. The
    // refused one is marked not started, and seen still holds the first run's arguments.
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_FALSE(launches[2].started) << "a refused start runs nothing";
    EXPECT_EQ(seen, (Strings{"C:\\Kit\\helper.exe", "C:\\Kit", "Two\\x", "a", "b c"}));
}

TEST_F(InstallFacilitiesTest, TheOlderSystemsStartAsTheConsoleUser) {
    Strings seen;
    system.services().registerProgram("C:\\Kit\\helper.exe", [&](win32::Process&, const Strings& arguments) {
        seen = arguments;
        return 0;
    });
    // The kernel reports 5.1.2600, which GetVersionExA passes back as major 5 and minor 1.
    machine.kernel().setOsVersion({5, 1, 2600});
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(GetVersionExA(&version));
    EXPECT_EQ(version.dwMajorVersion, 5u);
    EXPECT_EQ(version.dwMinorVersion, 1u);

    HANDLE token = nullptr;
    // Gets a token for the active console session and starts the helper as that user. The process,
    // thread and token handles each close successfully.
    ASSERT_TRUE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    char line[] = "C:\\Kit\\helper.exe one two";
    STARTUPINFOA startup{};
    PROCESS_INFORMATION information{};
    ASSERT_TRUE(CreateProcessAsUserA(token, "C:\\Kit\\helper.exe", line, nullptr, nullptr, FALSE,
                                     DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                                     &information));
    EXPECT_TRUE(CloseHandle(information.hProcess));
    EXPECT_TRUE(CloseHandle(information.hThread));
    EXPECT_TRUE(CloseHandle(token));
    system.shell().waitForPrograms();
    EXPECT_EQ(seen, (Strings{"C:\\Kit\\helper.exe", "one", "two"}));
    // 0x28 is DETACHED_PROCESS (0x08) with NORMAL_PRIORITY_CLASS (0x20), as passed. The line was
    // split by the same rule into the program and two arguments.
    EXPECT_EQ(system.shell().launches().at(0).creationFlags, 0x28u);

    system.shell().setConsoleUser(false);
    // Without a console user, asking for a session's token fails.
    EXPECT_FALSE(WTSQueryUserToken(1, &token));
}

TEST_F(InstallFacilitiesTest, TheStoreInstallsAnOfferedPackageFromItsFolder) {
    int binds = 0;
    win32::DriverPackage package;
    package.infName = "Kit.inf";
    package.version = "1.2.3.4";
    package.files = {{"amd64\\Kit.sys", "drivers\\Kit.sys"}, {"readme.txt", ""}};
    package.bind = [&](pnp::Manager&) {
        ++binds;
        return true;
    };
    // The offered package lists each source file in its folder with a destination below System32.
    // readme.txt has an empty destination, so it must be present but is never copied. bind counts
    // how often the package is bound.
    system.driverStore().offer(package);
    // Starts as TRUE so the test can see a successful install clear it.
    BOOL reboot = TRUE;

    // The cases are a missing file, an existing file that is not the offered package, and the
    // offered name in other case while readme.txt is still absent. None of them binds or copies
    // the driver.
    struct Case {
        const char* path;
        DWORD result;
    } failures[] = {
        {"C:\\Kit\\none.inf", ERROR_FILE_NOT_FOUND},
        {"C:\\Kit\\Other.inf", ERROR_INVALID_DATA},
        {"C:\\Kit\\kit.INF", ERROR_FILE_NOT_FOUND},  // the package's files are not all there yet
    };
    machine.kernel().files().writeFile("\\??\\C:\\Kit\\Other.inf", std::string_view("[Version]"));
    machine.kernel().files().writeFile("\\??\\C:\\Kit\\Kit.inf", std::string_view("[Version]"));
    write("C:\\Kit\\amd64\\Kit.sys", {1, 2, 3, 4});
    for (const Case& c : failures) EXPECT_EQ(DriverPackageInstallA(c.path, DRIVER_PACKAGE_FORCE, nullptr, &reboot), c.result) << c.path;
    EXPECT_EQ(binds, 0);
    EXPECT_FALSE(machine.kernel().files().exists("\\??\\C:\\Windows\\System32\\drivers\\Kit.sys"));

    machine.kernel().files().writeFile("\\??\\C:\\Kit\\readme.txt", std::string_view("read me"));
    // With readme.txt present, the install succeeds and clears reboot. A second install of the
    // same package succeeds too, without binding again.
    EXPECT_EQ(DriverPackageInstallA("C:\\Kit\\kit.INF", DRIVER_PACKAGE_FORCE, nullptr, &reboot), ERROR_SUCCESS);
    EXPECT_FALSE(reboot);
    EXPECT_EQ(DriverPackageInstallA("C:\\Kit\\Kit.inf", DRIVER_PACKAGE_FORCE, nullptr, &reboot), ERROR_SUCCESS);
    EXPECT_EQ(binds, 1);  // bound once; the second install only copies again
    EXPECT_TRUE(machine.kernel().files().exists("\\??\\C:\\Windows\\System32\\drivers\\Kit.sys"));
    EXPECT_FALSE(machine.kernel().files().exists("\\??\\C:\\Windows\\System32\\readme.txt"));
    std::vector<win32::InstalledPackage> installed = system.driverStore().installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].version, "1.2.3.4");
    // Five calls are recorded: the three failures and the two successes.
    EXPECT_EQ(system.driverStore().calls().size(), 5u);

    // failNextInstall makes the next install return the given error. A path longer than MAX_PATH
    // gets some answer other than ERROR_SUCCESS.
    system.driverStore().failNextInstall(ERROR_ACCESS_DENIED);
    EXPECT_EQ(DriverPackageInstallA("C:\\Kit\\Kit.inf", DRIVER_PACKAGE_FORCE, nullptr, &reboot), ERROR_ACCESS_DENIED);
    std::string longPath = "C:\\" + std::string(MAX_PATH, 'k') + ".inf";
    EXPECT_NE(DriverPackageInstallA(longPath.c_str(), DRIVER_PACKAGE_FORCE, nullptr, &reboot), ERROR_SUCCESS);
}

}  // namespace
