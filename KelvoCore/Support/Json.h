#pragma once
// Shared rules for Kelvo's own JSON records: dates as seconds since 2001-01-01 00:00:00 UTC, and
// strict member access that never converts between JSON types.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::json {

using Date = std::chrono::system_clock::time_point;
using Json = nlohmann::ordered_json;

// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double referenceDateOffset = 978307200.0;

double secondsSinceReferenceDate(Date date);
Date dateFromSecondsSinceReferenceDate(double seconds);

// A date as a JSON number: integral values are written without a fraction, as the platform
// encoder writes them.
Json encodeDate(Date date);

// Compact text as the platform's JSON encoder writes it at its default settings: no white space,
// "/" escaped as "\/", other characters beyond ASCII written as they are. Invalid UTF-8 in a
// string is replaced by U+FFFD.
std::string encode(const Json& value);

// Thrown by the strict readers below; the message names the member.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict readers: the member must be present and of exactly this JSON type.
const Json& requireMember(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
// A JSON integer that fits in 64 signed bits; a number written with a fraction or exponent
// (even 3.0) is not an integer.
std::int64_t requireInteger(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);
// Optional members: absent when missing or null, else of exactly this type.
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
// Containers: the member must be an array (or object) whose every element is a string.
const Json& requireArray(const Json& object, std::string_view key);
std::vector<std::string> requireStringArray(const Json& object, std::string_view key);
std::set<std::string> requireStringSet(const Json& object, std::string_view key);
std::map<std::string, std::string> requireStringMap(const Json& object, std::string_view key);
const Json& requireObjectMember(const Json& object, std::string_view key);

// An enumeration stored as its raw string: `parse` maps the string to an optional case.
template <class Enum, class Parse>
Enum decodeRawValue(const Json& value, std::string_view what, Parse parse) {
  if (!value.is_string()) throw DecodingError(std::string(what) + " is not a string");
  const auto parsed = parse(value.template get_ref<const std::string&>());
  if (!parsed) {
    throw DecodingError("unknown " + std::string(what) + " \"" + value.template get<std::string>() + "\"");
  }
  return *parsed;
}

// An array (or object) of records, each read with its own strict from_json.
template <class T>
std::vector<T> requireArrayOf(const Json& object, std::string_view key) {
  std::vector<T> out;
  for (const auto& element : requireArray(object, key)) {
    T value;
    from_json(element, value);
    out.push_back(std::move(value));
  }
  return out;
}

template <class T>
std::map<std::string, T> requireObjectOf(const Json& object, std::string_view key) {
  std::map<std::string, T> out;
  for (const auto& [name, element] : requireObjectMember(object, key).items()) {
    T value;
    from_json(element, value);
    out.emplace(name, std::move(value));
  }
  return out;
}
void requireObject(const Json& value, std::string_view what);

}  // namespace kelvo::json
