#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "KelvoCore/Support/Text.h"

namespace kelvo::ClaudeCodePaste {

namespace {

constexpr std::string_view openingStart = "<pasted_content id=\"";
constexpr std::string_view openingEnd = "\">\n";
constexpr std::string_view closingStart = "\n</pasted_content id=\"";
constexpr std::size_t idLength = 4;

bool isIDDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Up to two line feeds the tool put beside a block.
std::size_t toolLineFeedsBefore(std::string_view text, std::size_t end, std::size_t floor) {
  std::size_t count = 0;
  while (count < 2 && end - count > floor && text[end - count - 1] == '\n') ++count;
  return count;
}

std::size_t toolLineFeedsAfter(std::string_view text, std::size_t start) {
  std::size_t count = 0;
  while (count < 2 && start + count < text.size() && text[start + count] == '\n') ++count;
  return count;
}

std::uint16_t idValue(std::string_view id) {
  std::uint16_t value = 0;
  for (const char c : id) value = static_cast<std::uint16_t>(value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10));
  return value;
}

// Where the closings of a text stand, by id, found in one pass over the text when first asked:
// looking each opening's closing up then costs no pass of its own, so a message of many openings
// that nothing closes is read in time linear in its length.
class Closings {
 public:
  explicit Closings(std::string_view text) : text_(text) {}

  // The first closing of `id` at or after `from`, or npos.
  std::size_t find(std::string_view id, std::size_t from) {
    if (!indexed_) index();
    const std::pair<std::uint16_t, std::size_t> wanted{idValue(id), from};
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), wanted);
    return found != entries_.end() && found->first == wanted.first ? found->second : std::string_view::npos;
  }

 private:
  void index() {
    indexed_ = true;
    for (std::size_t at = text_.find(closingStart); at != std::string_view::npos;
         at = text_.find(closingStart, at + 1)) {
      const std::size_t idStart = at + closingStart.size();
      if (text_.size() < idStart + idLength + 2) break;
      const std::string_view id = text_.substr(idStart, idLength);
      if (!std::all_of(id.begin(), id.end(), isIDDigit) || text_.substr(idStart + idLength, 2) != "\">") continue;
      entries_.emplace_back(idValue(id), at);
    }
    // Found in the order of their places: sorting by id keeps that order within each id.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  std::string_view text_;
  bool indexed_ = false;
  std::vector<std::pair<std::uint16_t, std::size_t>> entries_;
};

// One pasted block whose opening starts at `at`: where its text and the whole block end, or
// nothing when no well-formed block starts there.
struct Block {
  std::size_t innerStart, innerEnd, end;
};

std::optional<Block> blockAt(std::string_view text, std::size_t at, Closings& closings) {
  const std::size_t idStart = at + openingStart.size();
  if (text.size() < idStart + idLength + openingEnd.size()) return std::nullopt;
  const std::string_view id = text.substr(idStart, idLength);
  for (const char c : id) {
    if (!isIDDigit(c)) return std::nullopt;
  }
  if (text.substr(idStart + idLength, openingEnd.size()) != openingEnd) return std::nullopt;
  const std::size_t innerStart = idStart + idLength + openingEnd.size();
  const std::size_t closingLength = closingStart.size() + idLength + 2;
  // An empty paste leaves the opening's line feed as the closing's.
  const std::size_t innerEnd = closings.find(id, innerStart - 1);
  if (innerEnd == std::string_view::npos) return std::nullopt;
  if (innerEnd < innerStart) return Block{innerStart, innerStart, innerEnd + closingLength};
  return Block{innerStart, innerEnd, innerEnd + closingLength};
}

bool isASCIIPlain(unsigned char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }

char32_t codePointAt(std::string_view text, std::size_t i) {
  return i < text.size() ? text::decodeAt(text, i, nullptr) : 0;
}

bool isVariationSelector(char32_t c) { return c == 0xFE0E || c == 0xFE0F; }
bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }
bool isSkinTone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool isKeycapBase(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }

bool isLineEnd(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Where the text goes on after an escape sequence, as the editor reads one.
struct AfterSequence {
  std::size_t next;
  // The sequence took the first half of a character beyond the Basic Multilingual Plane: the
  // editor keeps a replacement character for the other half.
  bool replacement = false;
};

// The escape sequence whose ESC stands just before `i`, as the editor reads it out of pasted text
// (it is read as keys, never kept):
// - ESC and a character of 0x30-0x7E. Any other character after the ESC is read as text again
//   (a tab, a character beyond ASCII), or dropped as a control character would be.
// - ESC, an intermediate (0x20-0x2F) and the one character after it, whatever it is; where that
//   is a C1 control opening a sequence (DCS, SOS, CSI, OSC, PM, APC) the character after that
//   goes too. A character beyond the Basic Multilingual Plane there is split: one half goes.
// - ESC "[": a control sequence up to its final character (0x40-0x7E); whatever else comes
//   before it goes along, C1 controls and characters beyond ASCII too.
// - ESC "]", "P", "X", "^" or "_": a string up to BEL or ST (ESC "\" or U+009C). A C1 control
//   opening a string (DCS, SOS, OSC, PM, APC) met inside one leaves a string that BEL no longer
//   ends; anything else goes along.
// Everywhere a line end ends the sequence and is kept, an ESC starts the next one, and CAN, SUB
// or U+009C end one and go with it. An unfinished sequence takes the rest of its line. C1
// controls outside a sequence are dropped alone, as other controls are.
AfterSequence afterEscapeSequence(std::string_view text, std::size_t i) {
  enum class State { escape, intermediate, opening, control, string, stOnlyString };
  State state = State::escape;
  const auto isC1Opening = [](char32_t c) {
    return c == 0x90 || c == 0x98 || c == 0x9B || c == 0x9D || c == 0x9E || c == 0x9F;
  };
  while (i < text.size()) {
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    if (isLineEnd(c) || c == 0x1B) return {i};
    switch (state) {
      case State::escape:
        if (c == '[') {
          state = State::control;
        } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
          state = State::string;
        } else if (c >= 0x20 && c <= 0x2F) {
          state = State::intermediate;
        } else {
          return {c >= 0x30 && c <= 0x7E ? i + length : i};
        }
        break;
      case State::intermediate:
      case State::opening:
        if (c > 0xFFFF) return {i + length, true};
        if (state == State::opening || !isC1Opening(c)) return {i + length};
        state = State::opening;
        break;
      case State::control:
        if ((c >= 0x40 && c <= 0x7E) || c == 0x9C || c == 0x18 || c == 0x1A) return {i + length};
        break;
      case State::string:
      case State::stOnlyString:
        if ((c == 0x07 && state == State::string) || c == 0x9C || c == 0x18 || c == 0x1A) return {i + length};
        if (c != 0x9B && isC1Opening(c)) state = State::stOnlyString;
        break;
    }
    i += length;
  }
  return {i};
}

}  // namespace

std::optional<Unwrapped> unwrap(std::string_view stored) {
  std::size_t at = stored.find(openingStart);
  if (at == std::string_view::npos) return std::nullopt;
  Unwrapped result;
  Closings closings(stored);
  std::size_t copied = 0;        // the stored text before this has been taken
  bool afterBlock = false;       // the last thing taken was a block
  auto appendTyped = [&](std::string_view typed) {
    if (typed.empty()) return;
    if (afterBlock && typed.front() != '\n') result.text.push_back('\n');
    result.text.append(typed);
    afterBlock = false;
  };
  for (; at != std::string_view::npos; at = stored.find(openingStart, at + 1)) {
    if (at < copied) continue;
    const std::optional<Block> block = blockAt(stored, at, closings);
    if (!block) continue;
    appendTyped(stored.substr(copied, at - toolLineFeedsBefore(stored, at, copied) - copied));
    if (!result.text.empty() && result.text.back() != '\n') result.text.push_back('\n');
    const std::size_t offset = result.text.size();
    result.text.append(stored.substr(block->innerStart, block->innerEnd - block->innerStart));
    result.pasted.push_back(PastedSpan{static_cast<std::uint32_t>(offset),
                                       static_cast<std::uint32_t>(result.text.size() - offset)});
    afterBlock = true;
    copied = block->end + toolLineFeedsAfter(stored, block->end);
    at = copied - 1;
  }
  if (result.pasted.empty()) return std::nullopt;
  appendTyped(stored.substr(copied));
  return result;
}

bool hasLineEndPair(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

namespace {

struct Rewrite {
  bool tabsAsSpaces = true;
  bool pairAsTwoLineEnds = false;
  // CR LF pairs and the line and paragraph separators stay as they are.
  bool keepsBreaks = false;
};

// What the editor makes of pasted text before it trims it.
std::string rewritten(std::string_view text, Rewrite how) {
  const bool pairAsTwoLineEnds = how.pairAsTwoLineEnds;
  std::string out;
  out.reserve(text.size());
  // The invisible characters of an emoji sequence (a pictograph with its variation selector,
  // skin tone, joiners and tags, or a keycap) stay; elsewhere they are dropped.
  bool inEmoji = false;
  char32_t previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (isASCIIPlain(byte)) {
      previous = static_cast<char32_t>(byte);
      inEmoji = false;
      out.push_back(text[i++]);
      continue;
    }
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    i += length;
    if (text::isInvisibleFormatCharacter(c)) {
      const char32_t next = codePointAt(text, i);
      const bool keep = (inEmoji && (isVariationSelector(c) || isTag(c) ||
                                     (c == 0x200D && text::isExtendedPictographic(next)))) ||
                        (isVariationSelector(c) && isKeycapBase(previous) && next == 0x20E3);
      if (keep) out.append(text.substr(i - length, length));
      if (!keep) inEmoji = false;
      continue;
    }
    if (text::isExtendedPictographic(c)) {
      inEmoji = true;
    } else if (!isSkinTone(c)) {
      inEmoji = false;
    }
    previous = c;
    if (c == '\t') {
      out.append(how.tabsAsSpaces ? "    " : "\t");
    } else if (c == '\r') {
      const bool pair = i < text.size() && text[i] == '\n';
      if (pair && how.keepsBreaks) {
        out.append("\r\n");
        ++i;
        continue;
      }
      out.push_back('\n');
      if (pair) {
        ++i;
        if (pairAsTwoLineEnds) out.push_back('\n');
      }
    } else if ((c == 0x2028 || c == 0x2029) && how.keepsBreaks) {
      out.append(text.substr(i - length, length));
    } else if (c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
      out.push_back('\n');
    } else if (c == 0x1B) {
      const AfterSequence after = afterEscapeSequence(text, i);
      i = after.next;
      if (after.replacement) {
        out.append("\uFFFD");
        previous = 0xFFFD;
      }
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // dropped
    } else {
      out.append(text.substr(i - length, length));
    }
  }
  return out;
}

// Whether the editor would drop or rewrite anything of the text but its tabs, its ends and its
// breaks (line feeds, CR LF pairs, line and paragraph separators).
bool holdsWhatTheEditorDrops(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool pair = byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      if (!isASCIIPlain(byte) && byte != '\t' && !pair) return true;
      i += pair ? 2 : 1;
      continue;
    }
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    if ((c >= 0x80 && c <= 0x9F) || text::isInvisibleFormatCharacter(c)) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string editorForm(std::string_view text, bool pairAsTwoLineEnds) {
  return text::trimmed(rewritten(text, {.tabsAsSpaces = true, .pairAsTwoLineEnds = pairAsTwoLineEnds}));
}

std::optional<std::string> shownForm(std::string_view text) {
  if (!holdsWhatTheEditorDrops(text)) return std::nullopt;
  std::string shown = rewritten(text, {.tabsAsSpaces = false, .pairAsTwoLineEnds = false, .keepsBreaks = true});
  if (shown == text) return std::nullopt;
  return shown;
}

bool switchesEditorMode(std::string_view text) {
  // Decided on the text as the editor keeps it: the characters it drops (control characters and
  // invisible format characters, escape sequences) are out of the way first. The shell mode
  // follows from the first character kept; a command from the first one that is not white space.
  bool afterBlank = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t c = text::decodeAt(text, i, &length);
    i += length;
    if (c == 0x1B) {
      const AfterSequence after = afterEscapeSequence(text, i);
      if (after.replacement) return false;  // a replacement character comes first
      i = after.next;
      continue;
    }
    if (text::isWhitespaceOrNewline(c)) {
      afterBlank = true;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::isInvisibleFormatCharacter(c)) continue;
    if (c == '!') return !afterBlank;
    return c == '/';
  }
  return false;
}

namespace {

bool isTagSpace(std::string_view text, std::size_t i, std::size_t* length) {
  const auto byte = static_cast<unsigned char>(text[i]);
  *length = 1;
  if (byte < 0x80) return byte == '/' || byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
  const char32_t c = text::decodeAt(text, i, length);
  return c == 0xFEFF || text::isWhitespace(c);
}

// Whether the name of the wrapper's tag follows `i` (just after a "<"), as the editor tells it.
bool tagNameFollows(std::string_view text, std::size_t i) {
  std::size_t length = 1;
  while (i < text.size() && isTagSpace(text, i, &length)) i += length;
  constexpr std::string_view name = "pasted_content";
  std::size_t matched = 0;
  while (matched < name.size()) {
    if (i >= text.size()) return false;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char lower = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte);
      if (lower != name[matched]) return false;
      ++matched;
      ++i;
      continue;
    }
    const std::string folded = text::lookAlikeASCII(text::decodeAt(text, i, &length));
    if (folded.empty() || name.substr(matched, folded.size()) != folded) return false;
    matched += folded.size();
    i += length;
  }
  if (i >= text.size()) return true;
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    return !((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
             byte == '_' || byte == '-');
  }
  // What the editor's pattern counts as a word character beyond ASCII, ignoring case.
  const char32_t c = text::decodeAt(text, i, &length);
  return c != 0x017F && c != 0x212A;
}

}  // namespace

std::string markingTags(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (!tagNameFollows(text, at + 1)) continue;
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(copied, at + 1 - copied)).push_back('\\');
    copied = at + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool hasMarkedTag(std::string_view text) {
  for (std::size_t at = text.find("<\\"); at != std::string_view::npos; at = text.find("<\\", at + 1)) {
    if (tagNameFollows(text, at + 2)) return true;
  }
  return false;
}

std::string unmarkingTags(std::string_view text, std::vector<PastedSpan>* pasted) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t removed = 0;
  std::vector<std::size_t> marks;  // where each backslash taken out stood
  for (std::size_t at = text.find("<\\"); at != std::string_view::npos; at = text.find("<\\", at + 1)) {
    if (!tagNameFollows(text, at + 2)) continue;
    out.append(text.substr(copied, at + 1 - copied));
    copied = at + 2;
    marks.push_back(at + 1);
    ++removed;
  }
  out.append(text.substr(copied));
  if (pasted && removed != 0) {
    for (PastedSpan& span : *pasted) {
      const std::size_t begin = span.offset;
      const std::size_t end = static_cast<std::size_t>(span.offset) + span.length;
      const auto before =
          static_cast<std::uint32_t>(std::lower_bound(marks.begin(), marks.end(), begin) - marks.begin());
      const auto within =
          static_cast<std::uint32_t>(std::lower_bound(marks.begin(), marks.end(), end) - marks.begin()) - before;
      span.offset -= before;
      span.length -= within;
    }
  }
  return out;
}

}  // namespace kelvo::ClaudeCodePaste
