/*
 * Checks whether CodexKeybindingPolicy finds Shift+Return free in a keybindings file, and how key
 * texts are split and parsed into strokes. The first tests fix the splitting and the normal form
 * of one stroke; the file tests expect the same equalities, so that Shift+Return and shift+enter
 * conflict alike. assessFile covers a file that was found and read, while location, read failure
 * and size have a test of their own.
 */
#include "KelvoCore/Commands/CodexKeybindingPolicy.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

using D = CodexKeybindingDisposition;

CodexKeybindingAssessment assessFile(const std::string& data) {
  // The flags say that the location is confirmed and the read did not fail.
  return CodexKeybindingPolicy::assess(data, true, false);
}

// A file that is exactly `size` bytes: a valid array padded with trailing spaces.
std::string paddedFile(const std::string& json, std::size_t size) {
  // size must not be below json.size(), because the unsigned difference would wrap round to a huge
  // count.
  return json + std::string(size - json.size(), ' ');
}

// Different spellings end up as one name: cmd and super both become command, so cmd+super+k
// repeats a modifier and fails, while CmdOrCtrl+Ctrl+K has command and control and passes.
TEST(KeybindingStroke, Grammar) {
  using S = std::set<std::string>;
  struct Case {
    const char* written;
    // Modifiers form a set, so their order is lost. The last plus can be the key: shift++ is shift
    // with plus, whereas cmd+ has no key and fails. Function keys go up to f24; f0 fails, but f01
    // is accepted and keeps its zero.
    std::optional<keybindings::Stroke> stroke;
  } cases[] = {
      {"Shift+Return", keybindings::Stroke{"enter", S{"shift"}}},
      {"cmd+alt+l", keybindings::Stroke{"l", S{"command", "option"}}},
      {"CmdOrCtrl+Ctrl+K", keybindings::Stroke{"k", S{"command", "control"}}},
      {"super+option+ArrowUp", keybindings::Stroke{"up", S{"command", "option"}}},
      {"commandorcontrol+esc", keybindings::Stroke{"escape", S{"command"}}},
      {"control+del", keybindings::Stroke{"delete", S{"control"}}},
      {"spacebar", keybindings::Stroke{"space", S{}}},
      {"+", keybindings::Stroke{"plus", S{}}},
      {"shift++", keybindings::Stroke{"plus", S{"shift"}}},
      {"cmd+f24", keybindings::Stroke{"f24", S{"command"}}},
      {"ctrl+f01", keybindings::Stroke{"f01", S{"control"}}},
      {"F5", keybindings::Stroke{"f5", S{}}},
      {"cmd+f", keybindings::Stroke{"f", S{"command"}}},
      {"~", keybindings::Stroke{"~", S{}}},
      {"mouseForward", keybindings::Stroke{"mouseforward", S{}}},
      {"cmd+", std::nullopt},
      {"++", std::nullopt},  // an empty modifier before the plus key
      {"hyper+k", std::nullopt},
      {"cmd+cmd+k", std::nullopt},
      {"cmd+super+k", std::nullopt},
      {"f25", std::nullopt},
      {"f0", std::nullopt},
      {"f1x", std::nullopt},
      {"\u00e9", std::nullopt},  // a non-ASCII letter
      {"bar", std::nullopt},
      {"enterr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keybindings::parseStroke(c.written), c.stroke) << c.written;
  }
}

TEST(KeybindingStroke, SplitsAtAnyWhitespace) {
  using V = std::vector<std::string_view>;
  // A run of blanks is one gap and yields no empty stroke.
  EXPECT_EQ(keybindings::splitStrokes("ctrl+k  ctrl+c"), (V{"ctrl+k", "ctrl+c"}));
  // The ideographic space and the no-break space separate strokes as well. The escape takes
  // exactly four hex digits, so the x after 3000 is a character of its own.
  EXPECT_EQ(keybindings::splitStrokes(" \n\tcmd+k\u3000x\u00a0 "), (V{"cmd+k", "x"}));
  EXPECT_EQ(keybindings::splitStrokes(" \r\n "), V{});
}

// Shift with enter and no further modifier conflicts, even as the second stroke of a sequence;
// shift+ctrl+enter does not. In f25 shift+enter the bad first stroke does not hide the conflict,
// since conflicting outranks unknownSyntax.
TEST(CodexKeybindingPolicy, AssessesFiles) {
  struct Case {
    const char* name;
    std::string data;
    // A malformed entry outranks a conflict: shift+enter followed by an entry without command
    // gives invalidJSON. An unsupported version ends the check at once: with version 2 in the
    // first entry, the shift+enter in the second is not reported and the result is unknownSyntax.
    D disposition;
    // True when composer.submit has an entry, even with a null key, an unsupported sequence or a
    // conflict elsewhere. The version 2 case is the exception: it stays false although the entry
    // names composer.submit.
    bool hasCustomSubmit;
  } cases[] = {
      {"empty file", "", D::standard, false},
      {"blank file", "  \n\t\r\n ", D::standard, false},
      {"empty array", "[]", D::standard, false},
      {"unrelated binding", R"([{"command":"x","key":"cmd+k"}])", D::standard, false},
      {"shift+return", R"([{"command":"x","key":"Shift+Return"}])", D::conflicting, false},
      {"shift+enter in a sequence", R"([{"command":"x","key":"ctrl+k shift+enter"}])", D::conflicting, false},
      {"enter with more modifiers", R"([{"command":"x","key":"shift+ctrl+enter"}])", D::standard, false},
      {"custom submit", R"([{"command":"composer.submit","key":"cmd+enter"}])", D::customNonConflicting, true},
      {"unbound submit", R"([{"command":"composer.submit","key":null}])", D::customNonConflicting, true},
      {"submit sequence", R"([{"command":"composer.submit","key":"cmd+enter ctrl+enter"}])", D::unknownSyntax, true},
      {"submit plus conflict",
       R"([{"command":"composer.submit","key":"cmd+enter"},{"command":"y","key":"shift+return"}])", D::conflicting,
       true},
      {"empty command accepted", R"([{"command":"","key":"cmd+k"}])", D::standard, false},
      {"extra member", R"([{"command":"x","key":"cmd+k","when":"focus"}])", D::unknownSyntax, false},
      {"extra member outranked by conflict",
       R"([{"command":"x","key":"cmd+k","when":"focus"},{"command":"y","key":"shift+enter"}])", D::conflicting, false},
      {"blank key", R"([{"command":"x","key":"  "}])", D::unknownSyntax, false},
      {"invalid stroke", R"([{"command":"x","key":"hyper+k"}])", D::unknownSyntax, false},
      {"space bar is two strokes", R"([{"command":"x","key":"ctrl+space bar"}])", D::unknownSyntax, false},
      {"invalid stroke then conflict in same key", R"([{"command":"x","key":"f25 shift+enter"}])", D::conflicting,
       false},
      {"version 1", R"([{"command":"x","key":"cmd+k","version":1}])", D::standard, false},
      {"version 1.0", R"([{"command":"x","key":"cmd+k","version":1.0}])", D::standard, false},
      {"version 2 ends before the conflict",
       R"([{"command":"composer.submit","key":null,"version":2},{"command":"y","key":"shift+enter"}])",
       D::unknownSyntax, false},
      {"version true", R"([{"command":"x","key":"cmd+k","version":true}])", D::unknownSyntax, false},
      {"version string", R"([{"command":"x","key":"cmd+k","version":"1"}])", D::unknownSyntax, false},
      {"version null", R"([{"command":"x","key":"cmd+k","version":null}])", D::unknownSyntax, false},
      {"later malformed entry overrides conflict", R"([{"command":"x","key":"shift+enter"},{"key":"cmd+k"}])",
       D::invalidJSON, false},
      {"not UTF-8", "[{\"command\":\"\xff\",\"key\":null}]", D::invalidJSON, false},
      {"not JSON", "[{", D::invalidJSON, false},
      {"object", "{}", D::invalidJSON, false},
      {"null", "null", D::invalidJSON, false},
      {"array with number", "[1]", D::invalidJSON, false},
      {"missing command", R"([{"key":"cmd+k"}])", D::invalidJSON, false},
      {"command not a string", R"([{"command":1,"key":"cmd+k"}])", D::invalidJSON, false},
      {"missing key", R"([{"command":"x"}])", D::invalidJSON, false},
      {"key a number", R"([{"command":"x","key":13}])", D::invalidJSON, false},
      {"key an array", R"([{"command":"x","key":["shift+enter"]}])", D::invalidJSON, false},
  };
  for (const auto& c : cases) {
    const auto assessment = assessFile(c.data);
    EXPECT_EQ(assessment.disposition, c.disposition) << c.name;
    EXPECT_EQ(assessment.hasCustomSubmit, c.hasCustomSubmit) << c.name;
  }
}

TEST(CodexKeybindingPolicy, LocationReadStateAndSize) {
  const auto assess = CodexKeybindingPolicy::assess;
  const std::string conflict = R"([{"command":"x","key":"shift+enter"}])";
  // The location is judged first, so a conflict in the contents does not show while it is
  // unconfirmed.
  EXPECT_EQ(assess(conflict, false, false).disposition, D::unconfirmed);
  EXPECT_EQ(assess(std::nullopt, false, false).disposition, D::unconfirmed);
  EXPECT_EQ(assess(conflict, true, true).disposition, D::unreadable);
  EXPECT_EQ(assess(std::nullopt, true, false),
            (CodexKeybindingAssessment{D::standard, false}));  // missing file: no overrides

  // 65'536 bytes is the largest size accepted, and the spaces after the array do not disturb
  // parsing.
  EXPECT_EQ(assessFile(paddedFile(conflict, 65'536)).disposition, D::conflicting);
  EXPECT_EQ(assessFile(paddedFile(conflict, 65'537)).disposition, D::oversized);
  // A short blank file is standard, so oversized here shows that size takes precedence over
  // blankness.
  EXPECT_EQ(assessFile(std::string(65'537, ' ')).disposition, D::oversized);
}

TEST(CodexKeybindingPolicy, AssessmentTexts) {
  struct Case {
    D disposition;
    // True only for standard and customNonConflicting; a file that is missing its confirmation,
    // unreadable or not understood forbids the probe just as a conflict does.
    bool allowsProbe;
    const char* text;
  } cases[] = {
      {D::unconfirmed, false, "Codex settings location is unconfirmed. Japanese Return verification remains disabled."},
      {D::standard, true, "The confirmed settings have no send-key overrides or Shift+Return conflicts."},
      {D::customNonConflicting, true,
       "Send keys are overridden, but the confirmed settings have no Shift+Return conflicts."},
      {D::conflicting, false, "Shift+Return is assigned to another action. Japanese Return verification is disabled."},
      {D::invalidJSON, false, "The keybindings format could not be read. Japanese Return verification is disabled."},
      {D::unknownSyntax, false,
       "Unsupported keybindings prevent verification. Japanese Return verification is disabled."},
      {D::oversized, false, "Keybindings exceed the read limit. Japanese Return verification is disabled."},
      {D::unreadable, false, "The confirmed keybindings could not be read. Japanese Return verification is disabled."},
  };
  for (const auto& c : cases) {
    // hasCustomSubmit stays false even for customNonConflicting, so the probe answer and the text
    // follow from the disposition alone.
    const CodexKeybindingAssessment assessment{c.disposition, false};
    EXPECT_EQ(assessment.allowsLineBreakProbe(), c.allowsProbe) << c.text;
    EXPECT_EQ(assessment.statusDescription(), c.text);
  }
}

}}  // namespace
