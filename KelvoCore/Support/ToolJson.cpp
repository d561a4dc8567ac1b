#include "KelvoCore/Support/ToolJson.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kelvo::json {
namespace {

// The value of the four hexadecimal digits at `at`, when there are four.
std::optional<unsigned> hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code unit of the escape "\uXXXX" at `at`, when one stands there.
std::optional<unsigned> unitEscapeAt(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hexQuad(text, at + 2);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && isDigit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The end of the string that begins with the quote at `at` (just past its closing quote, or the
// end of the text).
std::size_t stringEnd(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return std::min(end + 1, text.size());
}

// A parser as deep as the text needs, kept no deeper than a tool's writer goes: V8 stops at a
// few thousand levels.
constexpr std::size_t deepestWritten = std::size_t{1} << 16;

}  // namespace

bool mendingLoneSurrogates(std::string_view text, std::string& out) {
  out.clear();
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (true) {
    const void* found = at < text.size() ? std::memchr(text.data() + at, '\\', text.size() - at) : nullptr;
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::optional<unsigned> unit = unitEscapeAt(text, at);
    if (!unit) {
      at += 2;  // another escape (or a backslash escaped): its second character is no escape's start
      continue;
    }
    if (isHighSurrogate(*unit)) {
      if (const auto next = unitEscapeAt(text, at + 6); next && isLowSurrogate(*next)) {
        at += 12;  // a whole character
        continue;
      }
    } else if (!isLowSurrogate(*unit)) {
      at += 6;
      continue;
    }
    // Half a character: a high one without its low half, or a low one alone.
    if (!replaced) out.reserve(text.size());
    out.append(text.substr(copied, at - copied)).append("\\ufffd");
    replaced = true;
    at += 6;
    copied = at;
  }
  if (replaced) out.append(text.substr(copied));
  return replaced;
}

bool zeroingNumbers(std::string_view text, std::string& out) {
  out.clear();
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = stringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else if (c == '-' || isDigit(c)) {
      std::size_t end = i + 1;
      while (end < text.size() &&
             (isDigit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
        ++end;
      const auto token = text.substr(i, end - i);
      if (isJSONNumber(token)) {
        out.push_back('0');
        replaced = true;
      } else {
        out.append(token);
      }
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return replaced;
}

std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      continue;
    }
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return deepest;
}

simdjson::error_code parseAsWritten(simdjson::dom::parser& parser, const char* data, std::size_t length,
                                    simdjson::dom::element& out, bool zeroNumbers) {
  const simdjson::error_code first = parser.parse(data, length, false).get(out);
  if (first == simdjson::SUCCESS) return first;
  // Each refusal is answered once, in the order the parser meets them; a text may need several.
  std::string rewritten, next;
  std::string_view current(data, length);
  bool mended = false, zeroed = false, deepened = false;
  simdjson::error_code error = first;
  while (error != simdjson::SUCCESS) {
    if (error == simdjson::STRING_ERROR && !mended) {
      mended = true;
      if (!mendingLoneSurrogates(current, next)) break;
    } else if (error == simdjson::NUMBER_ERROR && zeroNumbers && !zeroed) {
      zeroed = true;
      if (!zeroingNumbers(current, next)) break;
    } else if (error == simdjson::DEPTH_ERROR && !deepened) {
      deepened = true;
      const std::size_t depth = nestingDepth(current);
      if (depth <= parser.max_depth() || depth > deepestWritten) break;
      if (parser.allocate(std::max(parser.capacity(), current.size()), depth) != simdjson::SUCCESS) break;
      error = parser.parse(current.data(), current.size(), current.data() != data).get(out);
      continue;
    } else {
      break;
    }
    rewritten.swap(next);
    current = rewritten;
    error = parser.parse(rewritten.data(), rewritten.size(), true).get(out);
  }
  return error == simdjson::SUCCESS ? error : first;
}

}  // namespace kelvo::json
