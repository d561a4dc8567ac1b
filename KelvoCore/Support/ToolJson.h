#pragma once
// JSON as the agents' tools write it, which is JSON the strict parsers sometimes refuse:
// - JSON.stringify (Claude Code) writes half of a character beyond the Basic Multilingual Plane
//   that a cut left (an emoji at a tool output's length limit, a paste cut short) as an escape of
//   its own ("\ud83d" with no "\udc00"-"\udfff" after it, or "\ude00" alone);
// - it nests arrays and objects as deep as the value it is given (thousands of levels), where
//   the DOM parser stops at 1,024 by default;
// - integers beyond 64 bits and numbers beyond the double range are still JSON.
// Every reader of the tools' files and answers parses through here: a half character reads as
// the replacement character (U+FFFD), a deep value is parsed whole, and a number the parser
// cannot hold is read as 0 where no reader looks at numbers. Text that is JSON already is parsed
// as it is, at the parser's own speed: the mending runs only after a refusal.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace kelvo::json {

// Copies `text` to `out` with every escape of a lone surrogate (a high one not followed by the
// escape of a low one, or a low one not preceded by a high one) written as "\ufffd"; everything
// else stays as it is. Answers whether anything was replaced (when not, `out` is unspecified).
bool mendingLoneSurrogates(std::string_view text, std::string& out);

// Copies `text` to `out` with every number outside strings that is valid JSON written as 0;
// answers whether any was replaced. Anything else is copied unchanged for the parser to judge.
bool zeroingNumbers(std::string_view text, std::string& out);

// The greatest depth of arrays and objects in `text`, counting brackets outside strings.
std::size_t nestingDepth(std::string_view text);

// Parses one JSON text with the DOM parser, trying again as the tools' writers need when the
// parser refuses it: its lone surrogates mended, its numbers zeroed when `zeroNumbers` (only for
// readers that read no number), a deep value with a parser that goes as deep. `data` must be
// followed by SIMDJSON_PADDING readable bytes. Answers the parser's error for the text as given
// when every try fails.
simdjson::error_code parseAsWritten(simdjson::dom::parser& parser, const char* data, std::size_t length,
                                    simdjson::dom::element& out, bool zeroNumbers = true);

// The same for nlohmann's parser: the value, or a discarded one when the text is no JSON even
// with its lone surrogates mended.
template <class JsonType>
JsonType parseAsWrittenOrDiscarded(std::string_view text) {
  JsonType value = JsonType::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  std::string mended;
  if (mendingLoneSurrogates(text, mended)) value = JsonType::parse(mended, nullptr, false);
  return value;
}

// The same, throwing the parser's own error for the text as given when it is no JSON.
template <class JsonType>
JsonType parseAsWritten(std::string_view text) {
  JsonType value = parseAsWrittenOrDiscarded<JsonType>(text);
  if (value.is_discarded()) return JsonType::parse(text);
  return value;
}

}  // namespace kelvo::json
