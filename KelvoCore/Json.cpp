/*
 * Converts dates to and from seconds since 2001 and reads typed members out of JSON objects.
 * Required readers go through requireMember and optional ones through optionalMember, then each
 * checks the type and throws DecodingError on a mismatch. A null member therefore counts as absent
 * for an optional reader but fails the type check of a required one.
 */
#include "KelvoCore/Json.h"

#include <cmath>

namespace kelvo::json {

// Dates before 2001 come out negative; 1970-01-01 gives -978307200.
double secondsSinceReferenceDate(Date date) {
  const auto since1970 = std::chrono::duration<double>(date.time_since_epoch()).count();
  return since1970 - referenceDateOffset;
}

Date dateFromSecondsSinceReferenceDate(double seconds) {
  const auto since1970 = std::chrono::duration<double>(seconds + referenceDateOffset);
  // Rounds to the nearest clock tick instead of truncating, since a double near 1.7e9 has steps of
  // about 2.4e-7 seconds and may land just below the intended tick.
  return Date(std::chrono::round<Date::duration>(since1970));
}

Json encodeDate(Date date) {
  const double seconds = secondsSinceReferenceDate(date);
  // 9.0e15 lies just under 2^53, up to which a double holds every integer exactly, so the cast
  // loses nothing. One second after the reference date is written as 1, one and a half as 1.5.
  if (std::floor(seconds) == seconds && std::fabs(seconds) < 9.0e15) {
    return Json(static_cast<std::int64_t>(seconds));
  }
  return Json(seconds);
}

void requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw DecodingError(std::string(what) + " is not an object");
}

// The reference points into `object` and is valid only as long as that member is. A null member is
// returned like any other value.
const Json& requireMember(const Json& object, std::string_view key) {
  requireObject(object, "record");
  const auto it = object.find(key);
  if (it == object.end()) throw DecodingError("missing member \"" + std::string(key) + "\"");
  return *it;
}

std::string requireString(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (!v.is_string()) throw DecodingError("member \"" + std::string(key) + "\" is not a string");
  return v.get<std::string>();
}

bool requireBool(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (!v.is_boolean()) throw DecodingError("member \"" + std::string(key) + "\" is not a bool");
  return v.get<bool>();
}

std::int64_t requireInteger(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float holding a whole number passes, so 5.0 reads as 5 and 5.5 throws. The bound stays
    // below 2^63, about 9.22e18, so the cast cannot overflow.
    if (std::floor(d) == d && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  throw DecodingError("member \"" + std::string(key) + "\" is not an integer");
}

double requireNumber(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  // Integers count as numbers here, which requireDate needs because encodeDate writes whole
  // seconds as integers.
  if (!v.is_number()) throw DecodingError("member \"" + std::string(key) + "\" is not a number");
  return v.get<double>();
}

Date requireDate(const Json& object, std::string_view key) {
  return dateFromSecondsSinceReferenceDate(requireNumber(object, key));
}

namespace {
// Returns a pointer into `object`, or null when there is nothing to read; a value that is not an
// object still throws.
const Json* optionalMember(const Json& object, std::string_view key) {
  requireObject(object, "record");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
  const Json* v = optionalMember(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw DecodingError("member \"" + std::string(key) + "\" is not a string");
  return v->get<std::string>();
}

std::optional<Date> optionalDate(const Json& object, std::string_view key) {
  const Json* v = optionalMember(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw DecodingError("member \"" + std::string(key) + "\" is not a number");
  return dateFromSecondsSinceReferenceDate(v->get<double>());
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
  // Tests for presence alone; requireInteger then looks the member up again, so both readers
  // accept the same numbers.
  if (!optionalMember(object, key)) return std::nullopt;
  return requireInteger(object, key);
}

}  // namespace kelvo::json
