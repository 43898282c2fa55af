// What the lab says when a command cannot do what it was asked: a message
// for the person or script that asked, and a failing exit status.
#pragma once

#include <stdexcept>

namespace lab {

class LabError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lab
