/*
 * Reads typed values out of parsed JSON and reports a mismatch as an error with both readable text
 * and a JsonFieldError payload giving fault, path, actual kind and wanted type. The scalar readers
 * check a value the caller already holds, while JsonFields looks members up by key and builds
 * their paths for the messages. Lookup treats an absent member and an explicit null alike, and
 * Missing makes the error for a required one.
 */
#include "base/json_field.h"

#include <cmath>

#include <fmt/core.h>

namespace calvane {

namespace {

using Fault = JsonFieldError::Fault;

Error FieldError(Fault fault, std::string_view path, const Json* v, std::string_view want) {
  // A missing field has no value to describe, so v is null and the payload's kind stays empty.
  JsonFieldError fe{fault, std::string(path), v ? std::string(JsonKind(*v)) : std::string(), std::string(want)};
  std::string text = fault == Fault::kMissing
                         ? fmt::format("missing field {} of type {}", path, want)
                         : fmt::format("cannot unmarshal {} into field {} of type {}", fe.got, path, want);
  return Error::WithPayload(std::move(text), std::move(fe));
}

// A number that is not an integer literal: a whole one beyond 64 bits is out
// of range (the parser keeps such literals as floats), anything else is of
// the wrong kind.
Error NotAnInteger(const Json& v, std::string_view path, std::string_view want) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 1e30 passes all three tests and is out of range. 1e3 is whole but too small, and 2.5 is not
    // whole, so both are reported as the wrong kind.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 0x1p63) {
      return FieldError(Fault::kOutOfRange, path, &v, want);
    }
  }
  return FieldError(Fault::kWrongType, path, &v, want);
}

}  // namespace

std::string_view JsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  // Binary and discarded values end up here as well.
  return "null";
}

Result<std::string> JsonStringAt(const Json& v, std::string_view path) {
  if (!v.is_string()) return Fail(FieldError(Fault::kWrongType, path, &v, "string"));
  return v.get<std::string>();
}

Result<bool> JsonBoolAt(const Json& v, std::string_view path) {
  if (!v.is_boolean()) return Fail(FieldError(Fault::kWrongType, path, &v, "bool"));
  return v.get<bool>();
}

Result<double> JsonNumberAt(const Json& v, std::string_view path) {
  if (!v.is_number()) return Fail(FieldError(Fault::kWrongType, path, &v, "float64"));
  return v.get<double>();
}

Result<int64_t> JsonSignedAt(const Json& v, std::string_view path, int64_t min, int64_t max, std::string_view want) {
  if (!v.is_number_integer()) return Fail(NotAnInteger(v, path, want));
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared as unsigned, because casting first would turn 2^63 into a negative number that
    // passes. This branch does not look at min and relies on min <= 0 and max >= 0.
    if (u > static_cast<uint64_t>(max)) return Fail(FieldError(Fault::kOutOfRange, path, &v, want));
    return static_cast<int64_t>(u);
  }
  const int64_t n = v.get<int64_t>();
  if (n < min || n > max) return Fail(FieldError(Fault::kOutOfRange, path, &v, want));
  return n;
}

Result<uint64_t> JsonUnsignedAt(const Json& v, std::string_view path, uint64_t max, std::string_view want) {
  if (!v.is_number_integer()) return Fail(NotAnInteger(v, path, want));
  // Non-negative literals parse as unsigned; a signed one here is negative.
  if (!v.is_number_unsigned()) return Fail(FieldError(Fault::kOutOfRange, path, &v, want));
  const uint64_t u = v.get<uint64_t>();
  if (u > max) return Fail(FieldError(Fault::kOutOfRange, path, &v, want));
  return u;
}

Result<JsonFields> JsonFields::Of(const Json& j, std::string path) {
  if (!j.is_object()) {
    JsonFieldError fe{Fault::kWrongType, path, std::string(JsonKind(j)), "object"};
    // The value as a whole is at fault, so the text is built here; FieldError's wording would name
    // a field.
    std::string text = fmt::format("cannot unmarshal {} into {}", fe.got, path);
    return Fail(Error::WithPayload(std::move(text), std::move(fe)));
  }
  return JsonFields(j, std::move(path));
}

std::string JsonFields::PathOf(std::string_view key) const {
  // The root has an empty path, so its keys get no leading dot: "b" stays "b" there and becomes
  // "a.b" under "a".
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

std::string JsonFields::ElementPath(std::string_view key, size_t index) const {
  // Index 2 of key "b" under path "a" gives "a.b[2]".
  return fmt::format("{}[{}]", PathOf(key), index);
}

const Json* JsonFields::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  // Points into obj_ instead of at a copy, so the pointer must not outlive that object or a change
  // to it.
  return &*it;
}

Error JsonFields::Missing(std::string_view key, std::string_view want) const {
  return FieldError(Fault::kMissing, PathOf(key), nullptr, want);
}

Result<const Json*> JsonFields::OfKind(std::string_view key, Json::value_t kind, std::string_view want) const {
  const Json* v = Find(key);
  // An absent or null member is a success holding a null pointer, so callers must test the pointer
  // as well as the result.
  if (v && v->type() != kind) return Fail(FieldError(Fault::kWrongType, PathOf(key), v, want));
  return v;
}

Result<const Json*> JsonFields::Object(std::string_view key) const {
  return OfKind(key, Json::value_t::object, "object");
}

Result<const Json*> JsonFields::Array(std::string_view key) const { return OfKind(key, Json::value_t::array, "array"); }

}  // namespace calvane
