// What a command prints: lines for a person, or with --json one JSON object
// for a script, always with the command's name and its status (0 for
// success) and, on failure, the error's text. Status and result codes are
// numbers in the JSON; the human text shows them in hexadecimal with
// their names.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>

namespace lab {

class CommandOutput {
public:
    CommandOutput(std::string command, bool json, std::ostream& out, std::ostream& err);

    bool json() const { return json_; }
    // Lines for a person; dropped with --json.
    std::ostream& text() { return json_ ? discarded_ : out_; }
    // Fields of the JSON object; ignored without --json.
    nlohmann::json& result() { return result_; }

    // Prints the JSON object (with --json) and gives back the exit status.
    int finish(int status);
    // Prints the error (stderr, or the JSON object's "error") and gives back 1.
    int fail(const std::string& message);

private:
    std::string command_;
    bool json_;
    std::ostream& out_;
    std::ostream& err_;
    std::ostringstream discarded_;
    nlohmann::json result_ = nlohmann::json::object();
};

}  // namespace lab
