#pragma once
// Unicode text rules used across Kelvo. This is the only module that talks to ICU.
// Strings are UTF-8 in std::string; invalid UTF-8 is treated as U+FFFD where a function must decode.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::text {

// Character sets.
bool isWhitespaceOrNewline(char32_t c);  // Zs, Zl, Zp, U+0009..U+000D, U+0085
bool isBlank(char32_t c);                // U+0009 and Zs
bool isNewline(char32_t c);              // U+000A..U+000D, U+0085, U+2028, U+2029
bool isWhitespace(char32_t c);           // Unicode White_Space property
bool isLetterOrDigit(char32_t c);        // general categories L* and Nd
// Characters that shape or join text without a glyph of their own: the Default_Ignorable_Code_Point
// property and the format controls (Cf), less the prepended concatenation marks (such as the
// Arabic number sign), which are drawn.
bool isInvisibleFormatCharacter(char32_t c);
bool isExtendedPictographic(char32_t c);  // the pictographs emoji sequences are built on

// Trimming (both ends).
std::string trimmed(std::string_view s);        // white space and newlines
std::string trimmedBlanks(std::string_view s);  // blanks only
// Whether trimmed(s) is empty, found without making it: a long text is answered at its first
// character that is not white space.
bool isAllWhitespace(std::string_view s);

// Decoding: the code point at byte offset `i` and its length in bytes; invalid sequences decode
// as U+FFFD of length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t* length);
void appendUTF8(std::string& out, char32_t c);
bool isValidUTF8(std::string_view s);

// Lengths and prefixes.
std::size_t utf16Length(std::string_view s);
std::size_t graphemeCount(std::string_view s);
std::string graphemePrefix(std::string_view s, std::size_t count);  // the first `count` clusters
// The last grapheme cluster boundary at or before byte offset `offset` (the text's size when
// `offset` lies beyond it): a cut there keeps every user-perceived character whole (a character
// with its combining marks, a flag, a joined emoji, CR LF). Looks only near `offset`, and never
// before `from`, a boundary known already (the start of the piece being cut): the answer is then
// at least `from`, and the cost is bounded by `offset - from` however long a run of flags or of
// marks leads up to it.
std::size_t graphemeBoundaryAtOrBefore(std::string_view s, std::size_t offset, std::size_t from = 0);

// Comparison and case.
bool canonicallyEquivalent(std::string_view a, std::string_view b);  // NFD(a) == NFD(b)
std::string nfd(std::string_view s);
std::string lowercased(std::string_view s);  // full Unicode lower-casing, locale independent
std::string asciiLowercased(std::string_view s);
// The ASCII characters `c` reads as once its compatibility form, its case and the letters it looks
// like are folded (fullwidth "ｐ", a long s, Cyrillic "а", mathematical bold "𝐩" read as "p", "s",
// "a", "p"); empty when it reads as none.
std::string lookAlikeASCII(char32_t c);

}  // namespace kelvo::text
