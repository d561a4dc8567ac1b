// Recognising a transfer's payload in a destination message.

#include "KelvoCore/Relay/ReceiptMatcher.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo {

namespace {

// Every CR LF as a lone LF. A text without a carriage return (nearly every one) is returned as
// it is, without a copy: a pending payload of megabytes is compared at every check.
std::string_view foldingCRLF(std::string_view text, std::string& storage) {
  if (text.find('\r') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  return storage;
}

// Eight bytes at a time: a payload of megabytes is looked at once per check.
bool isASCII(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The code points of a text, or fewer when it is not valid UTF-8: each byte that does not
// continue a sequence begins at least one.
std::size_t codePointsAtLeast(std::string_view text) {
  std::size_t continuing = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {  // eight bytes at a time, as for isASCII
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    continuing += static_cast<std::size_t>(std::popcount(word & ~(word << 1) & 0x8080808080808080ULL));
  }
  for (; i < text.size(); ++i) continuing += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return text.size() - continuing;
}

// Text that the editor leaves as it is: printable ASCII and line feeds, nothing to trim.
bool isPlain(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.front() == '\n' || text.back() == ' ' || text.back() == '\n') return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\n' && (byte < 0x20 || byte >= 0x7F)) return false;
  }
  return true;
}

// A message as the editor records it: rewritten as a paste is, its tags marked.
std::string recordedForm(std::string_view text) {
  std::string form = isPlain(text) ? std::string(text) : ClaudeCodePaste::editorForm(text);
  if (form.find('<') == std::string::npos) return form;
  return ClaudeCodePaste::markingTags(form);
}

// Whether white space (or the text's edge) stands just before byte `i`, and at byte `i`.
bool spaceBefore(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  std::size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text::isWhitespaceOrNewline(text::decodeAt(text, start, nullptr));
}

bool spaceAt(std::string_view text, std::size_t i) {
  return i >= text.size() || text::isWhitespaceOrNewline(text::decodeAt(text, i, nullptr));
}

// The first place of `needle` in `haystack` with white space (or an edge) on both sides.
std::optional<std::size_t> standingAlone(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (auto from = haystack.begin();;) {
    const auto found = std::search(from, haystack.end(), searcher);
    if (found == haystack.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(found - haystack.begin());
    if (spaceBefore(haystack, at) && spaceAt(haystack, at + needle.size())) return at;
    from = found + 1;
  }
}

std::string_view trailingSpace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!text::isWhitespaceOrNewline(text::decodeAt(text, start, nullptr))) break;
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

}  // namespace

// The payload as the editor stores a paste of it (its tags marked): a CR LF pair reaches it as one
// line end or, from some terminals, as two.
struct ReceiptMatcher::Forms {
  struct Form {
    std::string text;
    bool ascii;
    mutable std::optional<std::string> nfd;
  };
  std::vector<Form> list;
  bool multiline = false;
};

ReceiptMatcher::ReceiptMatcher(std::string_view payload, Agent destination)
    : payload_(foldingCRLF(payload, foldedPayload_)), rawPayload_(payload), destination_(destination) {}

ReceiptMatcher::~ReceiptMatcher() = default;

std::optional<PayloadPlace> ReceiptMatcher::locate(std::string_view text, std::span<const PastedSpan> pasted) const {
  if (!mayHold(text)) return std::nullopt;
  std::string foldedText;
  const std::string_view folded = foldingCRLF(text, foldedText);
  if (equivalentToPayload(folded)) return PayloadPlace{};
  if (destination_ != Agent::claude) return std::nullopt;
  // Claude Code's editor rewrites what is pasted into it, and records a long paste in a wrapper,
  // alone or with text typed around it: the message, or one pasted block of it, is the payload
  // once both read as the editor leaves them.
  if (equalsAsPasted(text)) return PayloadPlace{};
  for (const PastedSpan& span : pasted) {
    if (span.offset <= text.size() && equalsAsPasted(text.substr(span.offset, span.length))) {
      return PayloadPlace{PayloadPlace::Kind::pasted,
                          span.offset,
                          std::min<std::size_t>(text.size(), std::size_t{span.offset} + span.length),
                          {}};
    }
  }
  // A message as recorded (the reader gives it unwrapped): found in its wrapper, it counts whole.
  if (pasted.empty() && text.find("<pasted_content") != std::string_view::npos) {
    if (const auto unwrapped = ClaudeCodePaste::unwrap(folded)) {
      if (locate(unwrapped->text, unwrapped->pasted)) return PayloadPlace{};
    }
  }
  return standingWithin(text);
}

// Canonical equivalence with the payload; ASCII text is its own decomposition, so two different
// ASCII texts differ without normalising either.
bool ReceiptMatcher::equivalentToPayload(std::string_view text) const {
  if (text == payload_) return true;
  if (isASCII(text) && payloadIsASCII()) return false;
  // Decomposing never lessens the code points: a message that has fewer after it than the
  // payload has before cannot be it, and a long payload is not decomposed for it.
  const std::string textNFD = text::nfd(text);
  if (codePointsAtLeast(textNFD) < payloadCodePoints()) return false;
  if (!payloadNFD_) payloadNFD_ = text::nfd(payload_);
  return textNFD == *payloadNFD_;
}

// Whether `text` and the payload read the same once the editor rewrote both.
bool ReceiptMatcher::equalsAsPasted(std::string_view text) const {
  // The editor leaves no form longer than four times its text (a tab becomes four spaces), and
  // decomposing makes at most four code points of one: a text too short for the payload's kept
  // characters is not it, and a long payload is not rewritten for it.
  if (text.size() * 16 < payloadKeptAtLeast()) return false;
  std::string rewritten;
  std::string_view form = text;
  if (!isPlain(text) || text.find('<') != std::string_view::npos) {
    rewritten = recordedForm(text);
    form = rewritten;
  }
  for (const Forms::Form& payload : forms().list) {
    if (form == payload.text) return true;
    if (payload.ascii && isASCII(form)) continue;
    if (!payload.nfd) payload.nfd = text::nfd(payload.text);
    if (text::nfd(form) == *payload.nfd) return true;
  }
  return false;
}

// A payload of more than one line typed around, in the same message: it stands whole in the
// message as recorded, white space on both sides.
std::optional<PayloadPlace> ReceiptMatcher::standingWithin(std::string_view text) const {
  if (!forms().multiline || text.size() * 16 < payloadKeptAtLeast()) return std::nullopt;
  std::string form = recordedForm(text);
  std::optional<std::string> formNFD;
  for (const Forms::Form& payload : forms().list) {
    if (form.size() <= payload.text.size() && payload.ascii) continue;
    if (const auto at = standingAlone(form, payload.text)) {
      return PayloadPlace{PayloadPlace::Kind::within, *at, *at + payload.text.size(), form};
    }
    if (payload.ascii && isASCII(form)) continue;
    if (!payload.nfd) payload.nfd = text::nfd(payload.text);
    if (!formNFD) formNFD = text::nfd(form);
    if (const auto at = standingAlone(*formNFD, *payload.nfd)) {
      return PayloadPlace{PayloadPlace::Kind::within, *at, *at + payload.nfd->size(), *formNFD};
    }
  }
  return std::nullopt;
}

const ReceiptMatcher::Forms& ReceiptMatcher::forms() const {
  if (!forms_) {
    forms_ = std::make_unique<Forms>();
    const auto add = [&](std::string form) {
      if (form.find('<') != std::string::npos) form = ClaudeCodePaste::markingTags(form);
      const bool ascii = isASCII(form);
      forms_->multiline = forms_->multiline || form.find('\n') != std::string::npos;
      forms_->list.push_back(Forms::Form{std::move(form), ascii, std::nullopt});
    };
    add(ClaudeCodePaste::editorForm(rawPayload_));
    if (ClaudeCodePaste::hasLineEndPair(rawPayload_)) add(ClaudeCodePaste::editorForm(rawPayload_, true));
  }
  return *forms_;
}

// How many code points the editor keeps of the payload at least: its printable ASCII characters
// other than spaces, which it never drops, rewrites nor trims unless an escape sequence takes
// them along (with an escape in the payload nothing is counted).
std::size_t ReceiptMatcher::payloadKeptAtLeast() const {
  if (!payloadKept_) {
    std::size_t kept = 0;
    for (const char c : rawPayload_) {
      if (c == '\x1b') {
        kept = 0;
        break;
      }
      kept += c > ' ' && c < '\x7f';
    }
    payloadKept_ = kept;
  }
  return *payloadKept_;
}

std::size_t ReceiptMatcher::payloadCodePoints() const {
  if (!payloadCodePoints_) payloadCodePoints_ = codePointsAtLeast(payload_);
  return *payloadCodePoints_;
}

bool ReceiptMatcher::payloadIsASCII() const {
  if (!payloadASCII_) payloadASCII_ = isASCII(payload_);
  return *payloadASCII_;
}

TypedWords typedAround(std::string_view text, std::span<const PastedSpan> pasted, const PayloadPlace& place) {
  TypedWords out;
  if (place.kind == PayloadPlace::Kind::whole) return out;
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
  const std::string_view tail = trailingSpace(rest);
  const std::string_view keptAfter = rest.substr(0, rest.size() - tail.size());
  std::string_view separator;
  if (!kept.empty() && !keptAfter.empty()) {
    const bool lineEnd =
        gapBefore.find('\n') != std::string_view::npos || gapAfter.find('\n') != std::string_view::npos;
    separator = lineEnd ? "\n" : " ";
  }
  out.text.append(kept).append(separator).append(keptAfter);
  if (place.kind == PayloadPlace::Kind::within) {
    // The message as read gives a tag of the wrapper as typed, without the editor's mark.
    if (ClaudeCodePaste::hasMarkedTag(out.text)) out.text = ClaudeCodePaste::unmarkingTags(out.text);
    return out;
  }
  // The other pasted blocks, where they stand in what is left.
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

}  // namespace kelvo
