// JSON as the wire formats spell it: keys in the order given, <, > and &
// escaped as \u003c, \u003e, \u0026, floats in their shortest form (100, not
// 100.0). Parsing uses nlohmann::ordered_json directly.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace calvane {

using Json = nlohmann::ordered_json;

// Compact text, no white space between tokens. A trailing newline is not added.
std::string EncodeJSON(const Json& v);
// One element a line: each line starts with prefix, then indent once per level.
std::string EncodeJSONIndented(const Json& v, std::string_view prefix, std::string_view indent);
// A double's JSON text: the shortest digits that read back the same, plain
// between 1e-6 and 1e21, else with an exponent of at least one digit (1e-7).
std::string JSONFloatText(double f);

// Parses text; errors are wrapped values, never exceptions.
Result<Json> ParseJSON(std::string_view text);

}  // namespace calvane
