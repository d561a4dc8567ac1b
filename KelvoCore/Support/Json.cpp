/*
 * Turns dates and JSON values into text-ready form and reads typed members back out of parsed JSON
 * objects, throwing DecodingError when a record does not have the expected shape. The readers
 * build on one another: a lookup first checks that it was given an object, then finds the key, and
 * the typed reader checks the kind before converting. The optional readers treat an absent member
 * and an explicit null alike, but a value of the wrong kind still throws. Dates travel as seconds
 * from a reference date, shifted by the same offset in both directions.
 */
#include "KelvoCore/Support/Json.h"

#include <cmath>

namespace kelvo::json {

double secondsSinceReferenceDate(Date date) {
  const auto since1970 = std::chrono::duration<double>(date.time_since_epoch()).count();
  return since1970 - referenceDateOffset;
}

// Rounds to the nearest clock tick, since the sum as a double may fall just below the intended one
// and truncation would lose a tick. The range is not checked here; the member readers check it
// first through representableDate().
Date dateFromSecondsSinceReferenceDate(double seconds) {
  const auto since1970 = std::chrono::duration<double>(seconds + referenceDateOffset);
  return Date(std::chrono::round<Date::duration>(since1970));
}

Json encodeDate(Date date) {
  const double seconds = secondsSinceReferenceDate(date);
  // Whole seconds are written as an integer, so 12.0 gives 12 while 12.5 stays a fraction. The
  // bound lies below 2^53, where doubles still hold every whole number exactly and the cast cannot
  // overflow.
  if (std::floor(seconds) == seconds && std::fabs(seconds) < 9.0e15) {
    return Json(static_cast<std::int64_t>(seconds));
  }
  return Json(seconds);
}

std::string encode(const Json& value) {
  // With the replace handler, invalid UTF-8 becomes the replacement character instead of making
  // dump() throw.
  const std::string compact = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // In compact output a slash can only stand inside a string (a key or a value).
  std::string out;
  out.reserve(compact.size());
  for (const char c : compact) {
    // The text a/b comes out as a\/b, which a JSON parser reads back as the same string.
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw DecodingError(std::string(what) + " is not an object");
}

// The reference points into `object`, so it must not outlive it. A null member counts as present
// here; the typed readers then refuse it as the wrong kind.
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
  // Unsigned is tested first because the library's is_number_integer() is also true for unsigned
  // values, and converting one above INT64_MAX would wrap to a negative number. Such a value falls
  // through to the throw, as does a fraction or 3.0.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  throw DecodingError("member \"" + std::string(key) + "\" is not an integer");
}

double requireNumber(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (!v.is_number()) throw DecodingError("member \"" + std::string(key) + "\" is not a number");
  return v.get<double>();
}

namespace {
// A time_point counts nanoseconds in 64 bits (about 292 years either side of 1970): a number
// outside that range, or one that is not finite, cannot be a date here.
Date representableDate(double seconds, std::string_view key) {
  // The finite test is needed because a NaN would pass the comparison. The offset is added before
  // comparing because the conversion adds it too.
  if (!std::isfinite(seconds) || std::fabs(seconds + referenceDateOffset) > 9.2e9) {
    throw DecodingError("member \"" + std::string(key) + "\" is not a representable date");
  }
  return dateFromSecondsSinceReferenceDate(seconds);
}
}  // namespace

Date requireDate(const Json& object, std::string_view key) {
  return representableDate(requireNumber(object, key), key);
}

namespace {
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
  return representableDate(v->get<double>(), key);
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key) {
  // Only presence is decided here; requireInteger() looks the member up again and applies its own
  // kind and range checks.
  if (!optionalMember(object, key)) return std::nullopt;
  return requireInteger(object, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
  if (!optionalMember(object, key)) return std::nullopt;
  return requireBool(object, key);
}

const Json& requireArray(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (!v.is_array()) throw DecodingError("member \"" + std::string(key) + "\" is not an array");
  return v;
}

namespace {
// `key` names the enclosing member, for the error text. The string is returned by reference into
// `element`, so the caller makes the only copy.
const std::string& stringElement(const Json& element, std::string_view key) {
  if (!element.is_string()) {
    throw DecodingError("member \"" + std::string(key) + "\" holds a value that is not a string");
  }
  return element.get_ref<const std::string&>();
}
}  // namespace

std::vector<std::string> requireStringArray(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& element : requireArray(object, key)) out.push_back(stringElement(element, key));
  return out;
}

// Duplicates collapse silently and order is lost: ["b","a","b"] gives a, b.
std::set<std::string> requireStringSet(const Json& object, std::string_view key) {
  std::set<std::string> out;
  for (const auto& element : requireArray(object, key)) out.insert(stringElement(element, key));
  return out;
}

const Json& requireObjectMember(const Json& object, std::string_view key) {
  const auto& v = requireMember(object, key);
  if (!v.is_object()) throw DecodingError("member \"" + std::string(key) + "\" is not an object");
  return v;
}

std::map<std::string, std::string> requireStringMap(const Json& object, std::string_view key) {
  const auto& v = requireObjectMember(object, key);
  std::map<std::string, std::string> out;
  // One value that is not a string fails the whole map, and the error names the outer member, not
  // the entry.
  for (const auto& [name, element] : v.items()) out[name] = stringElement(element, key);
  return out;
}

}  // namespace kelvo::json
