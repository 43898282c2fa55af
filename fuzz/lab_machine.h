// The lab's machine as the fuzz targets that need started drivers use it:
// built on the first input with the products given plugged, kept across
// inputs, and made afresh before its virtual clock reaches the horizon or
// after many inputs (the event log grows with each). It is never destroyed
// at exit (the thread-local state a machine's end touches is gone by then);
// its state folder is removed then.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/lab/lab_session.h"

namespace fuzz {

class LabMachine {
public:
    // Products as the lab names them ("23", "hid:24", "fsim:yoke"); "dfu:"
    // and a DFU product's name for an ST bootloader chip.
    explicit LabMachine(std::vector<std::string> products);

    // Called before each input: makes the lab afresh when it is old.
    void renewWhenOld();

    lab::LabSession& session() { return *session_; }
    sim::Machine& machine() { return session_->machine(); }
    // The devices plugged, in the order of the products.
    const std::vector<lab::PluggedDevice*>& devices() const { return devices_; }

private:
    void build();
    void end();

    std::vector<std::string> products_;
    std::unique_ptr<lab::LabSession> session_;
    std::vector<lab::PluggedDevice*> devices_;
    std::filesystem::path folder_;
    std::size_t inputs_ = 0;
};

// The run's lab machine with these products, made on the first call.
LabMachine& labMachine(std::vector<std::string> products);

}  // namespace fuzz
