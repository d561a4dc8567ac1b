#pragma once
// Shared rules for Kelvo's own JSON records: dates as seconds since 2001-01-01 00:00:00 UTC, and
// strict member access that never converts between JSON types.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Thrown by the strict readers below; the message names the member.
class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict readers: the member must be present and of exactly this JSON type.
const Json& requireMember(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::int64_t requireInteger(const Json& object, std::string_view key);  // no fraction allowed
double requireNumber(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);
// Optional members: absent when missing or null, else of exactly this type.
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);
void requireObject(const Json& value, std::string_view what);

}  // namespace kelvo::json
