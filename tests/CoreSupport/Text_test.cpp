#include "KelvoCore/Support/Text.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kelvo::text;

TEST(Text, TrimmingUsesWhitespaceAndNewlineSet) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\n\r\v\f abc \u0085", "abc"},
      {"\u00A0\u2028abc\u2029\u3000", "abc"},  // Zs, Zl, Zp
      {"a b", "a b"},
      {"\u200Babc", "\u200Babc"},  // zero-width space is not in the set
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.input), c.expected) << c.input;
    EXPECT_EQ(isAllWhitespace(c.input), std::string_view(c.expected).empty()) << c.input;
  }
  EXPECT_FALSE(isAllWhitespace(" \xFF ")) << "an invalid byte is a character";
}

namespace { namespace KELVO_UNITY_ID {

// Trimming as it reads: every code point decoded from the front, the text kept from the first one
// not trimmed through the last one not trimmed.
std::string trimmedFromTheFront(std::string_view s, bool (*trims)(char32_t)) {
  std::size_t begin = 0, end = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    const char32_t c = decodeAt(s, i, &length);
    if (!trims(c)) {
      if (!any) begin = i;
      any = true;
      end = i + length;
    }
    i += length;
  }
  return any ? std::string(s.substr(begin, end - begin)) : std::string();
}

// Texts made of white space of every kind, letters, characters of two to four bytes, and broken
// sequences (a lead byte without its continuation, continuation bytes alone, bytes never used),
// trimmed both ways, read as they would be from the front.
TEST(Text, TrimmingAnyTextReadsAsFromTheFront) {
  const std::vector<std::string> pieces = {
      " ",    "\t",   "\n",       "\r",          "\u0085",     "\u00A0", "\u2028",   "\u3000",       "a",
      "z",    ".",    "\u00E9",   "\u4E2D",      "\U0001F600", "\xC3",   "\xE4\xB8", "\xF0\x9F\x98", "\x80",
      "\xBF", "\xFF", "\xC0\x80", "\xED\xA0\x80"};
  std::mt19937 random(5);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    EXPECT_EQ(trimmed(text), trimmedFromTheFront(text, isWhitespaceOrNewline)) << ::testing::PrintToString(text);
    EXPECT_EQ(trimmedBlanks(text), trimmedFromTheFront(text, isBlank)) << ::testing::PrintToString(text);
  }
}

}}  // namespace

TEST(Text, BlanksExcludeNewlines) {
  EXPECT_EQ(trimmedBlanks("\t x \u00A0"), "x");
  EXPECT_EQ(trimmedBlanks("\nx\n"), "\nx\n");
  EXPECT_TRUE(isBlank(U'\t'));
  EXPECT_FALSE(isBlank(U'\n'));
  EXPECT_TRUE(isNewline(U'\u2028'));
  EXPECT_FALSE(isNewline(U' '));
}

TEST(Text, LengthsAndGraphemes) {
  EXPECT_EQ(utf16Length("a\U0001F600"), 3u);
  EXPECT_EQ(graphemeCount("e\u0301x"), 2u);                    // e + combining acute is one cluster
  EXPECT_EQ(graphemeCount("\U0001F468\u200D\U0001F469"), 1u);  // ZWJ sequence
  EXPECT_EQ(graphemePrefix("e\u0301xyz", 2), "e\u0301x");
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(graphemePrefix("ab", 0), "");
  // Long texts: clusters that run past any leading window are still whole.
  const std::string marks(3000, 'x');
  std::string combining = "a";
  for (int i = 0; i < 1000; ++i) combining += "\u0301";
  EXPECT_EQ(graphemePrefix(combining + "b" + marks, 1), combining);
  EXPECT_EQ(graphemePrefix(combining + "b" + marks, 2), combining + "b");
  EXPECT_EQ(graphemePrefix(marks + "\u00e9", 3000), marks);
  EXPECT_EQ(graphemePrefix(marks + "e\u0301", 3000), marks);
  std::string acrossEdge = "e";  // 101 bytes: one cluster across the first window's edge
  for (int i = 0; i < 50; ++i) acrossEdge += "\u0301";
  EXPECT_EQ(graphemePrefix(acrossEdge + marks, 1), acrossEdge);
}

// A cut moved back to a cluster boundary keeps characters whole: combining marks, flags, joined
// emoji, CR LF and characters outside the Basic Multilingual Plane.
TEST(Text, GraphemeBoundaryAtOrBefore) {
  const struct {
    const char* name;
    std::string text;
    std::size_t offset;
    std::size_t boundary;
  } cases[] = {
      {"between ASCII letters", "abc", 2, 2},
      {"inside CR LF", "a\r\nb", 2, 1},
      {"after CR LF", "a\r\nb", 3, 3},
      {"before a combining mark", "xe\u0301y", 2, 1},
      {"inside a combining mark", "xe\u0301y", 3, 1},
      {"after the mark", "xe\u0301y", 4, 4},
      {"a space and its mark", "a \u0301b", 2, 1},
      {"inside a four-byte character", "a\U0001F600b", 3, 1},
      {"between two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 8, 8},
      {"inside a flag", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 12, 8},
      {"inside a joined emoji", "a\U0001F468\u200D\U0001F469b", 5, 1},
      {"after a joined emoji", "a\U0001F468\u200D\U0001F469b", 12, 12},
      {"at the start", "\u00e9", 0, 0},
      {"beyond the end", "ab", 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeBoundaryAtOrBefore(c.text, c.offset), c.boundary);
  }
  // Far into a long text, among long runs of marks.
  std::string marks = std::string(100000, 'x') + "a";
  for (int i = 0; i < 300; ++i) marks += "\u0301";
  EXPECT_EQ(graphemeBoundaryAtOrBefore(marks + "b", 100000 + 1 + 2 * 150), 100000u);
}

// Whatever the text, the answer is ICU's over the whole text, also when the search starts at a
// boundary `from` found before: runs of flags (paired from the run's start), marks and joiners
// after controls, joined emoji, Hangul syllables, CR LF.
TEST(Text, GraphemeBoundaryAgreesWithICUFromAnyEarlierBoundary) {
  const std::vector<std::string> pieces = {
      "a",         "\U0001F1EB", "\U0001F1F7", "\u0301",     "\u200D", "\U0001F468", "\r",
      "\n",        "\u0903",     "\u0915",     "\u094D",     " ",      "\u1100",     "\u1161",
      "\U0001F3FB", "\u0600",     "\u2028",     "\U0001F1E9", "\u20E3", "e"};
  std::mt19937 random(7);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  ASSERT_TRUE(U_SUCCESS(status));
  for (int round = 0; round < 100; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      // Long runs of one piece now and then (flags, marks).
      const std::string& piece = pieces[random() % pieces.size()];
      const int times = random() % 4 == 0 ? 1 + static_cast<int>(random() % 9) : 1;
      for (int t = 0; t < times; ++t) text += piece;
    }
    UText* utf8 = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    it->setText(utf8, status);
    std::vector<std::size_t> boundaries;
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) boundaries.push_back(b);
    utext_close(utf8);
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      const std::size_t expected = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), offset));
      ASSERT_EQ(graphemeBoundaryAtOrBefore(text, offset), expected) << "round " << round << " offset " << offset;
      // From the last few boundaries before it, as the cuts of a long text start.
      const auto upTo = std::upper_bound(boundaries.begin(), boundaries.end(), offset);
      for (auto from = upTo - std::min<std::ptrdiff_t>(4, upTo - boundaries.begin()); from != upTo; ++from) {
        ASSERT_EQ(graphemeBoundaryAtOrBefore(text, offset, *from), expected)
            << "round " << round << " offset " << offset << " from " << *from;
      }
    }
  }
}

TEST(Text, CanonicalEquivalenceAndCase) {
  EXPECT_TRUE(canonicallyEquivalent("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEquivalent("cafe", "caf\u00E9"));
  EXPECT_FALSE(canonicallyEquivalent("\uFB01", "fi"));  // compatibility, not canonical
  EXPECT_EQ(lowercased("\u00C9COLE ABC"), "\u00E9cole abc");
  EXPECT_EQ(asciiLowercased("\u00C9AB"), "\u00C9ab");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(isValidUTF8("plain \u00E9 \U0001F600"));
  EXPECT_FALSE(isValidUTF8("\xC3"));
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(isValidUTF8("\xC0\x80"));      // overlong
}
