/*
 * Keeps one machine's driver packages under a single mutex: packages offered by upper-cased INF
 * name, the names whose drivers are bound, the installed records and a log of every install call.
 * install either consumes a one-shot injected failure or runs doInstall, and it logs the call with
 * its result either way. doInstall first checks the path and the offered package. It then reads
 * every package file before writing any copy into the system folder and binds each name at most
 * once. Next it waits until the continuation of the Plug and Play reinstall signals an event, and
 * finally records the package as installed, replacing any earlier record of that name.
 */
#include "platform/win32/driver_store.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/app/win32_error.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/event.h"
#include "platform/kernel/files.h"
#include "platform/machine/machine.h"
#include "platform/win32/files_api.h"
#include "platform/win32/system.h"

namespace win32 {

namespace {

constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_SERVICE_EXISTS_ = 1073;

// Keys ignore ASCII case, so "x.inf" and "X.Inf" both become "X.INF". The cast to unsigned char
// keeps toupper defined for bytes above 0x7F.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

}  // namespace

DriverStore::DriverStore(System& system) : system_(system) {}

void DriverStore::offer(DriverPackage package) {
    std::lock_guard lk(mutex_);
    std::string key = upper(package.infName);
    // Offering a name that is already offered, in any case, replaces the earlier package.
    offered_[key] = std::move(package);
}

std::vector<InstalledPackage> DriverStore::installed() const {
    std::lock_guard lk(mutex_);
    return installed_;
}

void DriverStore::recordInstalled(const InstalledPackage& package) {
    std::lock_guard lk(mutex_);
    // Marking the name bound makes a later install of the same INF skip the package's bind
    // function.
    bound_.insert(upper(package.infName));
    installed_.erase(std::remove_if(installed_.begin(), installed_.end(),
                                    [&](const InstalledPackage& each) {
                                        // Any earlier record of the same name is dropped first, so
                                        // there is at most one record per INF name.
                                        return upper(each.infName) == upper(package.infName);
                                    }),
                     installed_.end());
    installed_.push_back(package);
}

std::vector<InstallCall> DriverStore::calls() const {
    std::lock_guard lk(mutex_);
    return calls_;
}

void DriverStore::failNextInstall(DWORD error) {
    std::lock_guard lk(mutex_);
    nextFailure_ = error;
}

DWORD DriverStore::install(const std::string& infPath, DWORD flags, bool& rebootNeeded) {
    rebootNeeded = false;
    DWORD result;
    {
        std::lock_guard lk(mutex_);
        // The injected failure is taken and cleared under the lock, so it applies to exactly one
        // call.
        result = nextFailure_;
        nextFailure_ = 0;
    }
    // doInstall runs without the lock held, because it blocks until Plug and Play finishes.
    if (result == 0) result = doInstall(infPath, rebootNeeded);
    std::lock_guard lk(mutex_);
    // Every call is logged, failed ones too, together with the flags it was given.
    calls_.push_back(InstallCall{infPath, flags, result});
    return result;
}

DWORD DriverStore::doInstall(const std::string& infPath, bool& rebootNeeded) {
    // With MAX_PATH 260, a 260-byte path is refused and a 259-byte path goes on.
    if (infPath.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    km::FileSystem& files = system_.machine().kernel().files();
    std::string infName = kernelFileName(infPath);
    std::size_t slash = infPath.rfind('\\');
    // A path that is not absolute "C:\..." gives an empty kernel name and counts as not found. So
    // does a path with no backslash, since folder and name could not be split.
    if (infName.empty() || slash == std::string::npos || !files.exists(infName)) return ERROR_FILE_NOT_FOUND;
    // For "C:\pkg\X.inf" the folder is "C:\pkg" and the name is "X.inf".
    const std::string folder = infPath.substr(0, slash);
    const std::string name = infPath.substr(slash + 1);

    DriverPackage package;
    bool bind;
    {
        std::lock_guard lk(mutex_);
        auto it = offered_.find(upper(name));
        if (it == offered_.end()) return ERROR_INVALID_DATA;
        package = it->second;
        // Whether to bind is decided under the lock here and checked again before binding.
        bind = bound_.count(upper(name)) == 0;
    }
    // Every file is there before anything is copied.
    std::vector<std::pair<std::string, std::vector<UCHAR>>> copies;
    // All files are read first, so a missing one returns before anything is written.
    for (const DriverPackageFile& file : package.files) {
        std::optional<std::vector<UCHAR>> bytes = files.readFile(kernelFileName(folder + "\\" + file.name));
        if (!bytes) return ERROR_FILE_NOT_FOUND;
        // A file with an empty destination must still exist in the package folder, but it is not
        // copied.
        if (!file.destination.empty()) {
            copies.emplace_back(kernelFileName(*knownFolder(CSIDL_SYSTEM) + "\\" + file.destination), std::move(*bytes));
        }
    }
    for (const auto& [destination, bytes] : copies) files.writeFile(destination, bytes);

    pnp::Manager& manager = system_.machine().pnp();
    if (bind) {
        std::lock_guard lk(mutex_);
        // The second check covers another install that bound the same name while the lock was
        // released. bind itself is called with mutex_ held.
        if (bound_.count(upper(name)) == 0) {
            // A failed bind leaves the name unbound, so a later install tries again. Files already
            // written stay where they are.
            if (package.bind && !package.bind(manager)) return ERROR_SERVICE_EXISTS_;
            bound_.insert(upper(name));
        }
    }
    // Shared with the continuation, which may still be leaving set() when
    // the wait returns.
    auto done = std::make_shared<km::Event>();
    done->initialise(NotificationEvent, false);
    done->setDebugName("driver package installed");
    // The continuation holds its own reference to the event, so the event outlives this frame.
    manager.reinstallDrivers()->whenFinished([done](NTSTATUS) { done->set(); });
    km::DispatcherObject* object = done.get();
    // There is no timeout, so the install returns only after the continuation has set the event.
    km::waitForObjects(1, &object, WaitAny, nullptr, "DriverPackageInstall");

    std::lock_guard lk(mutex_);
    installed_.erase(std::remove_if(installed_.begin(), installed_.end(),
                                    [&](const InstalledPackage& each) { return upper(each.infName) == upper(name); }),
                     installed_.end());
    // The install time is taken from the machine's clock.
    installed_.push_back(InstalledPackage{package.infName, package.version, infPath, system_.machine().now()});
    rebootNeeded = false;
    return ERROR_SUCCESS;
}

}  // namespace win32

DWORD DriverPackageInstallA(LPCSTR infPath, DWORD flags, PVOID, BOOL* needReboot) {
    // installerInfo is ignored and needReboot may be null. A null path is refused before the store
    // is reached.
    if (infPath == nullptr) return ERROR_INVALID_PARAMETER;
    bool reboot = false;
    DWORD result = win32::System::current().driverStore().install(infPath, flags, reboot);
    if (needReboot != nullptr) *needReboot = reboot ? TRUE : FALSE;
    return result;
}
