// JSON as Go's encoding/json writes it: keys in the order given, <, > and &
// escaped as \u003c, \u003e, \u0026, floats in Go's shortest form (100, not
// 100.0). Parsing uses nlohmann::ordered_json directly.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace calvane {

using Json = nlohmann::ordered_json;

// json.Marshal. A trailing newline is not added.
std::string GoJSONMarshal(const Json& v);
// json.MarshalIndent(v, prefix, indent).
std::string GoJSONMarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);
// Go's float64 text in JSON (strconv 'f' or 'e' shortest, as encoding/json).
std::string GoJSONFloat(double f);

// Parses text; errors are wrapped values, never exceptions.
Result<Json> ParseJSON(std::string_view text);

}  // namespace calvane
