// Taking a transfer's copies out of a Claude Code message (the way back never carries what arrived)
// in one pass gives what taking them out one at a time gives, and a copy among typed words is the
// first that stands among white space. The references here are the plain forms: a search that
// starts again after each place it finds, and a loop that takes out the first copy found and looks
// again, each step over the whole message.
//
// Input: the payload, a NUL byte, the keys and pastes of a message, which the editor rewrites as it
// records them (a pasted block in its wrapper is read as the reader reads it: unwrapped, the
// block's place kept).

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace {

using namespace kelvo;

bool isSpace(std::string_view text, std::size_t i) {
  return text::isWhitespaceOrNewline(text::decodeAt(text, i, nullptr));
}

std::size_t startOfCodePointBefore(std::string_view text, std::size_t i) {
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// Every place of the needle, in order, each checked for white space around it.
std::optional<std::size_t> firstStanding(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    const bool before = at == 0 || isSpace(haystack, startOfCodePointBefore(haystack, at));
    const bool after = at + needle.size() >= haystack.size() || isSpace(haystack, at + needle.size());
    if (before && after) return at;
  }
  return std::nullopt;
}

std::string recorded(std::string_view text) { return ClaudeCodePaste::markingTags(ClaudeCodePaste::editorForm(text)); }

std::string_view trailingSpace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = startOfCodePointBefore(text, end);
    if (!isSpace(text, start)) break;
    end = start;
  }
  return text.substr(end);
}

std::string_view leadingSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    if (!text::isWhitespaceOrNewline(text::decodeAt(text, i, &length))) break;
    i += length;
  }
  return text.substr(0, i);
}

// The message without the one copy at `place`.
TypedWords without(std::string_view text, const std::vector<PastedSpan>& pasted, const PayloadPlace& place) {
  TypedWords out;
  if (place.kind == PayloadPlace::Kind::edited) {
    // An edited copy: the lines the user put in are what is left.
    out.text = text::trimmed(place.form);
    if (ClaudeCodePaste::hasMarkedTag(out.text)) out.text = ClaudeCodePaste::unmarkingTags(out.text);
    return out;
  }
  const std::string_view source = place.kind == PayloadPlace::Kind::pasted ? text : std::string_view(place.form);
  const std::size_t begin = std::min(place.begin, source.size());
  const std::size_t end = std::clamp(place.end, begin, source.size());
  const std::string_view before = source.substr(0, begin);
  const std::string_view after = source.substr(end);
  const std::string_view gapBefore = trailingSpace(before);
  const std::string_view gapAfter = leadingSpace(after);
  const std::string_view head = leadingSpace(before.substr(0, before.size() - gapBefore.size()));
  const std::string_view kept = before.substr(head.size(), before.size() - gapBefore.size() - head.size());
  const std::string_view rest = after.substr(gapAfter.size());
  const std::string_view keptAfter = rest.substr(0, rest.size() - trailingSpace(rest).size());
  std::string_view separator;
  if (!kept.empty() && !keptAfter.empty()) {
    const bool lineEnd =
        gapBefore.find('\n') != std::string_view::npos || gapAfter.find('\n') != std::string_view::npos;
    separator = lineEnd ? "\n" : " ";
  }
  out.text.append(kept).append(separator).append(keptAfter);
  if (place.kind == PayloadPlace::Kind::within) {
    if (ClaudeCodePaste::hasMarkedTag(out.text)) out.text = ClaudeCodePaste::unmarkingTags(out.text);
    return out;
  }
  const std::size_t keptStart = head.size();
  const std::size_t afterStart = end + gapAfter.size();
  for (const PastedSpan& span : pasted) {
    const std::size_t spanBegin = span.offset;
    const std::size_t spanEnd = spanBegin + span.length;
    if (spanBegin >= keptStart && spanEnd <= keptStart + kept.size()) {
      out.pasted.push_back(PastedSpan{static_cast<std::uint32_t>(spanBegin - keptStart), span.length});
    } else if (spanBegin >= afterStart && spanEnd <= afterStart + keptAfter.size()) {
      out.pasted.push_back(
          PastedSpan{static_cast<std::uint32_t>(kept.size() + separator.size() + spanBegin - afterStart), span.length});
    }
  }
  return out;
}

// One copy at a time, looking again after each.
std::optional<TypedWords> oneAtATime(const ReceiptMatcher& matcher, std::string_view text,
                                     std::vector<PastedSpan> pasted) {
  std::optional<PayloadPlace> place = matcher.locate(text, pasted);
  if (!place) return std::nullopt;
  TypedWords rest{std::string(text), std::move(pasted)};
  for (std::size_t cuts = 0; place; ++cuts) {
    if (place->kind == PayloadPlace::Kind::whole || cuts > text.size()) return TypedWords{};
    rest = without(rest.text, rest.pasted, *place);
    if (rest.text.empty()) return TypedWords{};
    place = matcher.locate(rest.text, rest.pasted);
  }
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view payload = input.substr(0, split);
  const std::string_view stored = input.substr(split + 1);
  // Transcript text, which the reader has checked.
  if (!text::isValidUTF8(payload) || !text::isValidUTF8(stored)) return 0;
  // What the tool records is what its editor made of the keys and the paste; the reader takes a
  // pasted block out of its wrapper and the editor's mark out of a tag typed in it.
  std::string text = ClaudeCodePaste::editorForm(stored);
  std::vector<PastedSpan> pasted;
  if (auto unwrapped = ClaudeCodePaste::unwrap(text)) {
    text = std::move(unwrapped->text);
    pasted = std::move(unwrapped->pasted);
  }
  if (ClaudeCodePaste::hasMarkedTag(text)) text = ClaudeCodePaste::unmarkingTags(text, &pasted);
  const ReceiptMatcher matcher(payload, Agent::claude);

  // A copy among typed words is the first place of the payload's form that stands.
  if (const auto place = matcher.locate(text, pasted); place && place->kind == PayloadPlace::Kind::within) {
    const std::string_view copy = std::string_view(place->form).substr(place->begin, place->end - place->begin);
    FUZZ_CHECK(firstStanding(place->form, copy) == place->begin);
    const std::string form = recorded(text);
    FUZZ_CHECK(place->form == form || place->form == text::nfd(form));
  }

  const std::optional<TypedWords> fast = matcher.withoutPayload(text, pasted);
  // A message as recorded, in its wrapper, counts whole. Taken out one at a time, what is left of
  // a message that quotes a whole wrapper (the reader gave it unwrapped) may read as one after the
  // first copy is out, where taking them out at once leaves the words typed around the others.
  if (text.find("<pasted_content") != std::string::npos) return 0;
  const std::optional<TypedWords> plain = oneAtATime(matcher, text, pasted);
  FUZZ_CHECK(fast.has_value() == plain.has_value());
  if (fast && plain) {
    FUZZ_CHECK(fast->text == plain->text);
    FUZZ_CHECK(fast->pasted == plain->pasted);
  }
  return 0;
}
