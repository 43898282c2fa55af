/*
 * Boots the lab's user mode on a simulated machine. The constructor installs the service's seams
 * and detection, registers its program under the image path and its event-log messages, then
 * starts each service named in the saved "Running" value. recordRunning writes that value back, so
 * a later boot can restart the same set. runServiceProgram calls the program directly inside a
 * scoped process and returns what it printed.
 */
#include "tools/lab/user_mode.h"

#include "platform/kernel/event_log.h"
#include "platform/kernel/registry.h"
#include "platform/machine/machine.h"
#include "platform/win32/service_manager.h"
#include "qzhinstall/axis_modes/axis_mode_seams.h"
#include "qzhinstall/detection/device_detection.h"
#include "qzhinstall/device_seams.h"
#include "qzhinstall/service.h"
#include "qzhinstall/service_identity.h"
#include "qzhinstall/service_messages.h"

namespace lab {
namespace {

constexpr char kLabServicesKey[] = "\\REGISTRY\\MACHINE\\SOFTWARE\\FsimLab\\Services";
constexpr char kRunningValue[] = "Running";

}  // namespace

LabUserMode::LabUserMode(sim::Machine& machine) : machine_(machine), system_(machine) {
    // The service's axis-mode code, and its device detection and driver
    // installation.
    useAxisModeSeams(deviceSeams());
    InstallDeviceDetection();
    // Registered before the recorded services are started below, so the service manager has a
    // program for this path.
    system_.services().registerProgram(kServiceImagePath, [](win32::Process&, const std::vector<std::string>& args) {
        return qzHInstallMain(args);
    });
    machine_.kernel().eventLog().registerMessageTable(kServiceName, serviceMessageTable());
    auto running = machine_.kernel().registry().getMultiSz(kLabServicesKey, kRunningValue);
    // A missing value, such as on a first boot, starts nothing.
    for (const std::string& name : running.value_or(std::vector<std::string>{})) system_.services().start(name, {});
    machine_.settle();
}

LabUserMode::~LabUserMode() = default;

void LabUserMode::recordRunning() {
    std::vector<std::string> running;
    for (const std::string& name : system_.services().installed()) {
        // Pending states count as running, not just SERVICE_RUNNING.
        if (system_.services().status(name).dwCurrentState != SERVICE_STOPPED) running.push_back(name);
    }
    km::Registry& registry = machine_.kernel().registry();
    // An empty set removes the value rather than storing an empty list; the constructor reads a
    // missing value as no services.
    if (running.empty()) {
        registry.deleteValue(kLabServicesKey, kRunningValue);
    } else {
        registry.setMultiSz(kLabServicesKey, kRunningValue, running);
    }
}

std::string LabUserMode::runServiceProgram(const std::vector<std::string>& arguments) {
    win32::ProcessOptions options;
    options.imagePath = kServiceImagePath;
    win32::Process process(system_, "qzHInstall.exe", options);
    win32::Process::Scope scope(process);
    // argv[0] is the image path, as on a real command line.
    std::vector<std::string> argv{kServiceImagePath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    qzHInstallMain(argv);
    return process.console();
}

}  // namespace lab
