// Every character beyond ASCII that Kelvo's windows can show (arrows, check marks, ellipses, the
// apostrophes of its sentences …) has a glyph in the fonts the windows draw with, so no box is ever
// drawn in its place. The texts are read from the program's own sources: each string literal's
// characters, written as they are or as \u escapes, and each QChar made from a code.

#include <gtest/gtest.h>

#include <QApplication>
#include <cctype>
#include <QGlyphRun>
#include <QTextLayout>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;

bool isCJK(char32_t c) { return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF); }

// Decodes one UTF-8 sequence at `i` (the sources are UTF-8), advancing past it.
char32_t decodeUTF8(const std::string& text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  char32_t c = length == 1 ? byte : byte & (0x7F >> length);
  for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

// The characters beyond ASCII in the string literals of one source text (comments skipped), and in
// QChar(0x…) codes. A literal that holds CJK text names another application's controls, which Kelvo
// looks for and never shows, so it is passed over.
std::set<char32_t> charactersShown(const std::string& source) {
  std::set<char32_t> found;
  std::size_t i = 0;
  while (i < source.size()) {
    if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (source[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(source[i - 1])))) {
      // A character literal, such as '"': skipped whole.
      i = source.find('\'', i + (source[i + 1] == '\\' ? 3 : 2));
      if (i == std::string::npos) break;
      ++i;
    } else if (source[i] == '"') {
      std::set<char32_t> literal;
      bool cjk = false;
      for (++i; i < source.size() && source[i] != '"';) {
        char32_t c = 0;
        if (source[i] == '\\') {
          const char kind = source[i + 1];
          const int digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
          if (digits == 0) {
            i += 2;
            continue;
          }
          c = static_cast<char32_t>(std::stoul(source.substr(i + 2, digits), nullptr, 16));
          i += 2 + digits;
        } else {
          c = decodeUTF8(source, i);
        }
        if (c > 0x7F) literal.insert(c);
        cjk = cjk || isCJK(c);
      }
      ++i;
      if (!cjk) found.insert(literal.begin(), literal.end());
    } else if (source.compare(i, 8, "QChar(0x") == 0) {
      const auto c = static_cast<char32_t>(std::stoul(source.substr(i + 8, 6), nullptr, 16));
      if (c > 0x7F) found.insert(c);
      i += 8;
    } else {
      ++i;
    }
  }
  return found;
}

TEST(WindowSymbols, EveryCharacterTheWindowsShowHasAGlyphInTheirFonts) {
  test::offscreenWidgetsApp();
  // Where each character is written, for the failure message.
  std::map<char32_t, std::string> places;
  for (const char* folder : {"Kelvo", "KelvoCore", "app"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(KELVO_SOURCE_DIR) / folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      for (const char32_t c : charactersShown(text.str())) {
        places.emplace(c, fs::relative(entry.path(), KELVO_SOURCE_DIR).string());
      }
    }
  }
  // The sources do show such characters; an empty list would mean the reading above is broken.
  ASSERT_TRUE(places.contains(U'\u2026'));

  for (const QFont* font : {&KelvoTheme::body(), &KelvoTheme::detail(), &KelvoTheme::caption(),
                            &KelvoTheme::heading(), &KelvoTheme::title()}) {
    for (const auto& [c, place] : places) {
      const QString text = QString::fromUcs4(&c, 1);
      QTextLayout layout(text, *font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      // A character no font has is drawn as glyph 0 of the first font: the box.
      bool drawn = false;
      bool missing = false;
      for (const QGlyphRun& run : layout.glyphRuns()) {
        for (const quint32 glyph : run.glyphIndexes()) (glyph == 0 ? missing : drawn) = true;
      }
      drawn = drawn && !missing;
      EXPECT_TRUE(drawn) << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c) << " (" << place
                         << ") has no glyph in " << font->families().join(", ").toStdString();
    }
  }
}

}}  // namespace
}  // namespace kelvo
