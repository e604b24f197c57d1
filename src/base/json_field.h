// Typed fields out of parsed JSON, read into a struct: a missing key or null
// leaves the destination as it is, a value of another kind is an error, and
// an integer must fit the destination's type (a negative number for an
// unsigned field, 2^32 for an int and a fraction for any integer are errors).
// Errors name the field's path and carry a JsonFieldError.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

namespace calvane {

struct JsonFieldError {
  enum class Fault { kMissing, kWrongType, kOutOfRange };
  Fault fault = Fault::kWrongType;
  std::string path;  // "JoinRequest.lanes", "layers[2].size"
  std::string got;   // the value's kind (JsonKind); "" when missing
  std::string want;  // "string", "bool", "float64", "int", "int64", "uint32", "object", "array"
};

// The kind of a value as errors name it: "object", "array",
// "string", "bool", "number" or "null".
std::string_view JsonKind(const Json& v);

template <typename T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool>;

// The name of an integer type in errors ("int" for 32-bit signed, as the
// wire peers' int fields are).
template <JsonInteger Int>
constexpr std::string_view JsonIntegerName() {
  constexpr bool kS = std::is_signed_v<Int>;
  switch (sizeof(Int)) {
    case 1: return kS ? "int8" : "uint8";
    case 2: return kS ? "int16" : "uint16";
    case 4: return kS ? "int" : "uint32";
    default: return kS ? "int64" : "uint64";
  }
}

// One value by itself (an array element, a map entry); path names it in
// errors. null is a value of the wrong kind here.
Result<std::string> JsonStringAt(const Json& v, std::string_view path);
Result<bool> JsonBoolAt(const Json& v, std::string_view path);
Result<double> JsonNumberAt(const Json& v, std::string_view path);
// A whole number in [min, max]; want names the type in errors.
Result<int64_t> JsonSignedAt(const Json& v, std::string_view path, int64_t min, int64_t max, std::string_view want);
Result<uint64_t> JsonUnsignedAt(const Json& v, std::string_view path, uint64_t max, std::string_view want);

template <JsonInteger Int>
Result<Int> JsonIntegerAt(const Json& v, std::string_view path) {
  constexpr std::string_view kWant = JsonIntegerName<Int>();
  if constexpr (std::is_signed_v<Int>) {
    auto n = JsonSignedAt(v, path, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), kWant);
    if (!n) return Fail(n.error());
    return static_cast<Int>(*n);
  } else {
    auto n = JsonUnsignedAt(v, path, std::numeric_limits<Int>::max(), kWant);
    if (!n) return Fail(n.error());
    return static_cast<Int>(*n);
  }
}

// A value of type T: std::string, bool, double or an integer type.
template <typename T>
Result<T> JsonValueAt(const Json& v, std::string_view path) {
  if constexpr (std::same_as<T, std::string>) {
    return JsonStringAt(v, path);
  } else if constexpr (std::same_as<T, bool>) {
    return JsonBoolAt(v, path);
  } else if constexpr (std::same_as<T, double>) {
    return JsonNumberAt(v, path);
  } else {
    static_assert(JsonInteger<T>, "a JSON field is a string, bool, double or integer");
    return JsonIntegerAt<T>(v, path);
  }
}

// The fields of one JSON object. path names the object in errors and may be
// empty ("total" then, "Plan.total" otherwise). The object must outlive the
// reader.
class JsonFields {
 public:
  // A non-object has no fields: every key reads as missing.
  JsonFields(const Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // The reader of j, or an error naming path when j is not an object.
  static Result<JsonFields> Of(const Json& j, std::string path);

  const std::string& path() const { return path_; }
  std::string PathOf(std::string_view key) const;
  std::string ElementPath(std::string_view key, size_t index) const;

  // The value under key; nullopt when missing or null.
  template <typename T>
  Result<std::optional<T>> Get(std::string_view key) const {
    const Json* v = Find(key);
    if (!v) return std::optional<T>();
    auto r = JsonValueAt<T>(*v, PathOf(key));
    if (!r) return Fail(r.error());
    return std::optional<T>(std::move(*r));
  }

  // Missing or null: out is left as it is.
  template <typename T>
  Result<void> Optional(std::string_view key, T& out) const {
    auto r = Get<T>(key);
    if (!r) return Fail(r.error());
    if (*r) out = std::move(**r);
    return Ok();
  }

  // Missing or null: an error.
  template <typename T>
  Result<T> Required(std::string_view key) const {
    const Json* v = Find(key);
    if (!v) return Fail(Missing(key, WantName<T>()));
    return JsonValueAt<T>(*v, PathOf(key));
  }

  // The object or array under key; nullptr when missing or null.
  Result<const Json*> Object(std::string_view key) const;
  Result<const Json*> Array(std::string_view key) const;

 private:
  template <typename T>
  static constexpr std::string_view WantName() {
    if constexpr (std::same_as<T, std::string>) return "string";
    else if constexpr (std::same_as<T, bool>) return "bool";
    else if constexpr (std::same_as<T, double>) return "float64";
    else return JsonIntegerName<T>();
  }

  const Json* Find(std::string_view key) const;
  Error Missing(std::string_view key, std::string_view want) const;
  Result<const Json*> OfKind(std::string_view key, Json::value_t kind, std::string_view want) const;

  const Json& obj_;
  std::string path_;
};

}  // namespace calvane
