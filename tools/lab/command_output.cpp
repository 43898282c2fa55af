#include "tools/lab/command_output.h"

namespace lab {

CommandOutput::CommandOutput(std::string command, bool json, std::ostream& out, std::ostream& err)
    : command_(std::move(command)), json_(json), out_(out), err_(err) {}

int CommandOutput::finish(int status) {
    if (json_) {
        // The command's name and status come last, so no field of a
        // command's own can take their place.
        nlohmann::json object = result_;
        object["command"] = command_;
        object["status"] = status;
        out_ << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    out_.flush();
    return status;
}

int CommandOutput::fail(const std::string& message) {
    if (json_) {
        result_["error"] = message;
    } else {
        out_.flush();
        err_ << "fsim-lab: " << message << "\n";
    }
    return finish(1);
}

}  // namespace lab
