/*
 * Checks typed reads of JSON object fields, both the value delivered and the exact error text. A
 * JsonFields reader pairs an object with a path such as "Rec", and each failure names the field by
 * that path and carries a JsonFieldError that tells a missing field, a wrong type and an
 * out-of-range number apart. Optional reads accept null and absent keys and leave the destination
 * alone; Required reads reject both. The tables run each input against several destination types,
 * so one row shows where the types differ.
 */
#include "base/json_field.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace calvane {
namespace {

// A parse failure is recorded but does not stop the test; the caller goes on with a default Json.
Json Parse(const std::string& text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The value read into Int, or "range" / "type" for the fault.
template <typename Int>
std::string ReadAs(const Json& obj) {
  // The 7 marks an untouched destination: a read that succeeds without storing anything returns
  // "7", as the null row and the empty object expect.
  Int out = 7;
  Result<void> r = JsonFields(obj, "Rec").Optional("n", out);
  if (r) return std::to_string(out);
  // An error without the payload yields a text that no table row holds, so the comparison in the
  // caller fails and shows the message.
  const auto* fe = r.error().As<JsonFieldError>();
  if (!fe) return "no payload: " + r.error().message();
  // The message is rebuilt from the payload's own kind and the type's name, which ties the text
  // and the structured fields together for each failing case.
  EXPECT_EQ(r.error().message(),
            "cannot unmarshal " + fe->got + " into field Rec.n of type " + std::string(JsonIntegerName<Int>()));
  EXPECT_EQ(fe->path, "Rec.n");
  return fe->fault == JsonFieldError::Fault::kOutOfRange ? "range" : "type";
}

// Rows sit on both sides of each type's limits. For example, 128 is one past the int8 maximum and
// gives "range" there, but fits uint8 and the wider types; 9223372036854775808 is one past the
// int64 maximum and fits only uint64.
TEST(JsonFields, IntegersFitTheirTypeOrFail) {
  struct Case {
    const char* value;
    // int8, uint8, int (32), uint32, int64, uint64
    std::array<const char*, 6> want;
  } cases[] = {
      {"0", {"0", "0", "0", "0", "0", "0"}},
      {"-1", {"-1", "range", "-1", "range", "-1", "range"}},
      {"127", {"127", "127", "127", "127", "127", "127"}},
      {"128", {"range", "128", "128", "128", "128", "128"}},
      {"-129", {"range", "range", "-129", "range", "-129", "range"}},
      {"256", {"range", "range", "256", "256", "256", "256"}},
      {"2147483647", {"range", "range", "2147483647", "2147483647", "2147483647", "2147483647"}},
      {"2147483648", {"range", "range", "range", "2147483648", "2147483648", "2147483648"}},
      {"-2147483648", {"range", "range", "-2147483648", "range", "-2147483648", "range"}},
      {"-2147483649", {"range", "range", "range", "range", "-2147483649", "range"}},
      {"4294967295", {"range", "range", "range", "4294967295", "4294967295", "4294967295"}},
      {"4294967296", {"range", "range", "range", "range", "4294967296", "4294967296"}},
      {"9223372036854775807",
       {"range", "range", "range", "range", "9223372036854775807", "9223372036854775807"}},
      {"9223372036854775808", {"range", "range", "range", "range", "range", "9223372036854775808"}},
      {"-9223372036854775808", {"range", "range", "range", "range", "-9223372036854775808", "range"}},
      // Beyond 64 bits the parser holds a float; still a range fault.
      {"-9223372036854775809", {"range", "range", "range", "range", "range", "range"}},
      {"18446744073709551615", {"range", "range", "range", "range", "range", "18446744073709551615"}},
      {"18446744073709551616", {"range", "range", "range", "range", "range", "range"}},
      // A float is not an integer, whole or not.
      {"1.5", {"type", "type", "type", "type", "type", "type"}},
      {"1.0", {"type", "type", "type", "type", "type", "type"}},
      {"1e2", {"type", "type", "type", "type", "type", "type"}},
      {"\"1\"", {"type", "type", "type", "type", "type", "type"}},
      {"true", {"type", "type", "type", "type", "type", "type"}},
      {"[1]", {"type", "type", "type", "type", "type", "type"}},
      // null and a missing key leave the destination as it was.
      {"null", {"7", "7", "7", "7", "7", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json obj = Parse(std::string(R"({"n":)") + c.value + "}");
    // The order of these six reads must match the columns of want, since results are compared by
    // index.
    std::array<std::string, 6> got = {ReadAs<int8_t>(obj),  ReadAs<uint8_t>(obj), ReadAs<int32_t>(obj),
                                      ReadAs<uint32_t>(obj), ReadAs<int64_t>(obj), ReadAs<uint64_t>(obj)};
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], c.want[i]) << "type #" << i;
  }
  EXPECT_EQ(ReadAs<uint32_t>(Parse("{}")), "7");
}

// Each kind read from the same record: the value, or the error's text.
TEST(JsonFields, KindsMissingAndNull) {
  const Json obj = Parse(R"({"s":"x","b":true,"f":2.5,"i":3,"o":{},"a":[],"z":null})");
  const JsonFields f(obj, "Rec");
  // Success becomes an empty string, so an empty column in the table means the read is accepted.
  auto text = [](const Result<void>& r) { return r ? std::string() : r.error().message(); };
  struct Case {
    std::string key;
    std::string want_string, want_bool, want_double, want_object, want_array;
  } cases[] = {
      {"s", "", "cannot unmarshal string into field Rec.s of type bool",
       "cannot unmarshal string into field Rec.s of type float64", "cannot unmarshal string into field Rec.s of type object",
       "cannot unmarshal string into field Rec.s of type array"},
      {"b", "cannot unmarshal bool into field Rec.b of type string", "",
       "cannot unmarshal bool into field Rec.b of type float64", "cannot unmarshal bool into field Rec.b of type object",
       "cannot unmarshal bool into field Rec.b of type array"},
      // Any number goes into a float64.
      {"f", "cannot unmarshal number into field Rec.f of type string",
       "cannot unmarshal number into field Rec.f of type bool", "", "cannot unmarshal number into field Rec.f of type object",
       "cannot unmarshal number into field Rec.f of type array"},
      {"i", "cannot unmarshal number into field Rec.i of type string",
       "cannot unmarshal number into field Rec.i of type bool", "", "cannot unmarshal number into field Rec.i of type object",
       "cannot unmarshal number into field Rec.i of type array"},
      {"o", "cannot unmarshal object into field Rec.o of type string",
       "cannot unmarshal object into field Rec.o of type bool", "cannot unmarshal object into field Rec.o of type float64",
       "", "cannot unmarshal object into field Rec.o of type array"},
      {"a", "cannot unmarshal array into field Rec.a of type string",
       "cannot unmarshal array into field Rec.a of type bool", "cannot unmarshal array into field Rec.a of type float64",
       "cannot unmarshal array into field Rec.a of type object", ""},
      {"z", "", "", "", "", ""},
      {"missing", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The start values are fresh for each key, so a value stored for one row cannot hide a missing
    // write or a stray one in the next.
    std::string s = "keep";
    bool b = false;
    double d = -1;
    EXPECT_EQ(text(f.Optional(c.key, s)), c.want_string);
    EXPECT_EQ(text(f.Optional(c.key, b)), c.want_bool);
    EXPECT_EQ(text(f.Optional(c.key, d)), c.want_double);
    auto o = f.Object(c.key);
    EXPECT_EQ(o ? std::string() : o.error().message(), c.want_object);
    auto a = f.Array(c.key);
    EXPECT_EQ(a ? std::string() : a.error().message(), c.want_array);
    // Null and an absent key count as success for every kind: scalars keep their start values, and
    // Object and Array hand back a null pointer, which callers must check before use.
    if (c.key == "z" || c.key == "missing") {
      EXPECT_EQ(s, "keep");
      EXPECT_EQ(d, -1);
      EXPECT_EQ(*o, nullptr);
      EXPECT_EQ(*a, nullptr);
    }
  }
  // The table compares only errors for keys that hold a value, so these reads check what is
  // stored, including the integer 3 widened to a double.
  std::string s;
  ASSERT_TRUE(f.Optional("s", s));
  EXPECT_EQ(s, "x");
  double d = 0;
  ASSERT_TRUE(f.Optional("i", d));
  EXPECT_EQ(d, 3);
}

TEST(JsonFields, RequiredFieldsAndPaths) {
  const Json obj = Parse(R"({"name":"n","count":5,"gone":null,"layers":[{"size":1},{"size":-1}]})");
  const JsonFields f(obj, "Plan");
  EXPECT_EQ(*f.Required<std::string>("name"), "n");
  EXPECT_EQ(*f.Required<uint32_t>("count"), 5u);
  // A required field treats null like an absent key: both give kMissing, and got stays empty
  // because there is no value whose kind could be named.
  for (const char* key : {"gone", "absent"}) {
    auto r = f.Required<int64_t>(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), std::string("missing field Plan.") + key + " of type int64");
    ASSERT_NE(r.error().As<JsonFieldError>(), nullptr);
    EXPECT_EQ(r.error().As<JsonFieldError>()->fault, JsonFieldError::Fault::kMissing);
    EXPECT_EQ(r.error().As<JsonFieldError>()->got, "");
  }
  // A value that is present but of the wrong kind gets the type message, not the missing one.
  auto wrong = f.Required<bool>("name");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "cannot unmarshal string into field Plan.name of type bool");

  // Elements are named by their index; a root path may be empty.
  const Json& layers = obj["layers"];
  // The element path is "Plan.layers[1]", and the reader appends ".size" to it, so the fault for
  // -1 read as uint64 names the exact element.
  auto second = JsonFields::Of(layers[1], f.ElementPath("layers", 1));
  ASSERT_TRUE(second);
  uint64_t size = 0;
  auto r = second->Optional("size", size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot unmarshal number into field Plan.layers[1].size of type uint64");
  // With an empty root the field name stands alone, without a leading dot.
  EXPECT_EQ(JsonFields(layers[0], "").PathOf("size"), "size");

  // Of refuses a value that is not an object. The message has no "field" in it, since the path
  // names the value itself.
  auto not_object = JsonFields::Of(layers, "Plan.layers");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message(), "cannot unmarshal array into Plan.layers");
  EXPECT_EQ(not_object.error().As<JsonFieldError>()->want, "object");
  // A reader over a non-object finds no fields.
  std::string keep = "k";
  // The constructor, unlike Of, accepts the array; the optional read then succeeds as for an
  // absent key and leaves the string alone.
  EXPECT_TRUE(JsonFields(layers, "x").Optional("size", keep));
  EXPECT_EQ(keep, "k");
}

}  // namespace
}  // namespace calvane
