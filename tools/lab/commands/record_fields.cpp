/*
 * Renders decoded fields in two forms: fieldsJson builds one JSON object keyed by field name,
 * where a later field with the same name replaces an earlier one, and printFields writes the title
 * and then one aligned offset, name and value line per field, in order.
 */
#include "tools/lab/commands/record_fields.h"

#include <fmt/format.h>

namespace lab {

nlohmann::json fieldsJson(const std::vector<DecodedField>& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const DecodedField& field : fields) {
        if (field.kind == DecodedField::Kind::Number) {
            object[field.name] = field.number;
        } else {
            object[field.name] = field.text;
        }
    }
    return object;
}

void printFields(std::ostream& out, const std::string& title, const std::vector<DecodedField>& fields) {
    out << title << "\n";
    for (const DecodedField& field : fields) {
        // Number fields go through formatNumber and Text fields are quoted; any other kind prints
        // its text bare.
        const std::string value = field.kind == DecodedField::Kind::Number ? formatNumber(field.number)
                                  : field.kind == DecodedField::Kind::Text ? "\"" + field.text + "\""
                                                                           : field.text;
        out << fmt::format("  {:>4}  {:<28} {}\n", field.offset, field.name, value);
    }
}

}  // namespace lab
