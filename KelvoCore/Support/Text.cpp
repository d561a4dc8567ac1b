#include "KelvoCore/Support/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uspoof.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kelvo::text {
namespace {

bool isSeparator(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

template <typename Pred>
std::string trimmedBy(std::string_view s, Pred pred) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!pred(decodeAt(s, begin, &len))) break;
    begin += len;
  }
  // An ASCII byte is a code point of its own (no sequence takes one in), so a run of them at the
  // end is looked at from the back, and a long text that ends in one is not decoded whole; what
  // lies before the run is decoded from the front, as it reads.
  std::size_t limit = s.size();
  while (limit > begin && static_cast<unsigned char>(s[limit - 1]) < 0x80) {
    if (!pred(static_cast<char32_t>(s[limit - 1]))) return std::string(s.substr(begin, limit - begin));
    --limit;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < limit) {
    std::size_t len = 0;
    const char32_t c = decodeAt(s, i, &len);
    i += len;
    if (!pred(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);  // the only separator in ASCII is the space
  return c == 0x85 || isSeparator(c);
}

bool isBlank(char32_t c) { return c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool isLetterOrDigit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

bool isInvisibleFormatCharacter(char32_t c) {
  if (c < 0xAD) return false;  // nothing below the soft hyphen
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  return u_charType(u) == U_FORMAT_CHAR && !u_hasBinaryProperty(u, UCHAR_PREPENDED_CONCATENATION_MARK);
}

bool isExtendedPictographic(char32_t c) {
  return c >= 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

std::string trimmed(std::string_view s) { return trimmedBy(s, isWhitespaceOrNewline); }
std::string trimmedBlanks(std::string_view s) { return trimmedBy(s, isBlank); }

bool isAllWhitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    if (!isWhitespaceOrNewline(decodeAt(s, i, &length))) return false;
    i += length;
  }
  return true;
}

char32_t decodeAt(std::string_view s, std::size_t i, std::size_t* length) {
  int32_t offset = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), offset, static_cast<int32_t>(s.size()), c);
  if (length) *length = static_cast<std::size_t>(offset) - i;
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void appendUTF8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

bool isValidUTF8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    units += decodeAt(s, i, &len) > 0xFFFF ? 2 : 1;
    i += len;
  }
  return units;
}

namespace {
std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& u) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  it->setText(u);
  return it;
}
}  // namespace

std::size_t graphemeCount(std::string_view s) {
  if (s.empty()) return 0;
  const auto u = toUnicode(s);
  auto it = characterBreaks(u);
  std::size_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

namespace {
std::string graphemePrefixOfWhole(std::string_view s, std::size_t count) {
  const auto u = toUnicode(s);
  auto it = characterBreaks(u);
  int32_t end = it->first();
  for (std::size_t i = 0; i < count; ++i) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return toUTF8(u);
    end = next;
  }
  return toUTF8(u.tempSubString(0, end));
}
}  // namespace

std::string graphemePrefix(std::string_view s, std::size_t count) {
  if (count == 0 || s.empty()) return {};
  // A cluster boundary depends only on the text before it and the code point after it, so a
  // boundary found strictly inside a leading window is final; the window grows only when the
  // clusters reach its end. This keeps short prefixes of long texts cheap.
  for (std::size_t window = 64 + 16 * count; window < s.size(); window *= 4) {
    std::size_t end = window;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    std::string prefix = graphemePrefixOfWhole(s.substr(0, end), count);
    if (prefix.size() < end) return prefix;
  }
  return graphemePrefixOfWhole(s, count);
}

namespace {

int clusterBreakAt(std::string_view s, std::size_t at) {
  const char32_t c = decodeAt(s.substr(at, 4), 0, nullptr);
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
}

// A regional indicator (half of a flag) starts at `at`: F0 9F 87 A6..BF.
bool regionalIndicatorAt(std::string_view s, std::size_t at) {
  return at + 4 <= s.size() && s.compare(at, 3, "\xF0\x9F\x87") == 0 &&
         static_cast<unsigned char>(s[at + 3]) >= 0xA6 && static_cast<unsigned char>(s[at + 3]) <= 0xBF;
}

}  // namespace

std::size_t graphemeBoundaryAtOrBefore(std::string_view s, std::size_t offset, std::size_t from) {
  if (offset >= s.size()) return s.size();
  while (offset > from && (static_cast<unsigned char>(s[offset]) & 0xC0) == 0x80) --offset;
  if (offset <= from) return from;
  // Between two ASCII characters there is a boundary, except inside CR LF: no ICU needed for
  // most cuts.
  const auto before = static_cast<unsigned char>(s[offset - 1]);
  const auto after = static_cast<unsigned char>(s[offset]);
  if (before < 0x80 && after < 0x80 && !(before == '\r' && after == '\n')) return offset;

  // The two long runs whose boundaries ICU finds only by walking back to their start, at every
  // cut. Flags: regional indicators pair up counted from the run's start (or from `from`), so the
  // count of those before `offset` decides.
  if (regionalIndicatorAt(s, offset)) {
    std::size_t count = 0;
    for (std::size_t at = offset; at >= from + 4 && regionalIndicatorAt(s, at - 4); at -= 4) ++count;
    if (count >= 2) return count % 2 == 0 ? offset : offset - 4;
  }
  // A mark (or a joiner) never starts a character, unless it follows a control: the boundary lies
  // before the character it belongs to, found by stepping back over the marks.
  const auto isMark = [](int kind) { return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK; };
  if (isMark(clusterBreakAt(s, offset)) && s.size() <= static_cast<std::size_t>(INT32_MAX)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    UChar32 known = -1;  // a run of marks mostly repeats a few: the last one's kind is kept
    int knownKind = 0;
    while (true) {
      auto previous = static_cast<int32_t>(offset);
      UChar32 c = 0;
      U8_PREV(bytes, static_cast<int32_t>(from), previous, c);
      if (c != known) {
        known = c;
        knownKind = u_getIntPropertyValue(c < 0 ? 0xFFFD : c, UCHAR_GRAPHEME_CLUSTER_BREAK);
      }
      const int left = knownKind;
      if (left == U_GCB_CONTROL || left == U_GCB_CR || left == U_GCB_LF) return offset;
      offset = static_cast<std::size_t>(previous);
      if (offset <= from) return from;
      if (!isMark(left)) break;
    }
  }

  // A boundary depends on the text since the last boundary before it and on the one code point
  // after it: the iterator is given that much of the UTF-8, read in place.
  std::size_t end = offset + 1;
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  const std::string_view window = s.substr(from, end - from);
  if (window.size() > static_cast<std::size_t>(INT32_MAX)) return offset;  // beyond ICU's offsets: whole code points
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, window.data(), static_cast<int64_t>(window.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU text over UTF-8 unavailable");
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    utext_close(text);
    throw std::runtime_error("ICU character break iterator unavailable");
  }
  it->setText(text, status);
  const auto at = static_cast<int32_t>(offset - from);
  int32_t boundary = it->isBoundary(at) ? at : it->preceding(at);
  it.reset();
  utext_close(text);
  if (boundary == icu::BreakIterator::DONE || boundary < 0) boundary = 0;
  return from + static_cast<std::size_t>(boundary);
}

std::string nfd(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFD normalizer unavailable");
  const auto normalized = normalizer->normalize(toUnicode(s), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return toUTF8(normalized);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfd(a) == nfd(b);
}

std::string lowercased(std::string_view s) {
  auto u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string asciiLowercased(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

namespace {

bool isASCIIText(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string compatibilityCaseFolded(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return s;
  const auto folded = normalizer->normalize(toUnicode(s), status);
  return U_FAILURE(status) ? s : toUTF8(folded);
}

// The skeleton of Unicode's confusables data (UTS #39), from one checker made once.
std::string confusableSkeleton(const std::string& s) {
  static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&status);
    if (U_FAILURE(status)) made = nullptr;
    return std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)>(made, [](USpoofChecker* c) {
      if (c) uspoof_close(c);
    });
  }();
  if (!checker) return s;
  char buffer[64];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uspoof_getSkeletonUTF8(checker.get(), 0, s.data(), static_cast<int32_t>(s.size()), buffer,
                                                sizeof buffer, &status);
  if (U_FAILURE(status) || length < 0 || length > static_cast<int32_t>(sizeof buffer)) return s;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string lookAlikeASCII(char32_t c) {
  std::string one;
  appendUTF8(one, c);
  if (c < 0x80) return asciiLowercased(one);
  std::string folded = compatibilityCaseFolded(one);
  if (!folded.empty() && isASCIIText(folded)) return folded;
  folded = compatibilityCaseFolded(confusableSkeleton(one));
  if (!folded.empty() && isASCIIText(folded)) return folded;
  return {};
}

}  // namespace kelvo::text
