// A decoded record as `show` prints it (offset, name, value a line) and as
// its JSON object (a member a field), for every record the lab shows.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tools/lab/caps_fields.h"

namespace lab {

nlohmann::json fieldsJson(const std::vector<DecodedField>& fields);
void printFields(std::ostream& out, const std::string& title, const std::vector<DecodedField>& fields);

}  // namespace lab
