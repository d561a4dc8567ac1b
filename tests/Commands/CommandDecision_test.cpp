/*
 * Pins down the path from a Return press in an editor to the removal of a command from it. The
 * first tables feed plain values to the functions that choose what to do with the key, and check
 * the fixed texts of the read-back and outcome values. The last tests run CommandRemoval::perform
 * against a scripted editor whose log shows which callbacks ran and in what order. The read-back
 * classes tested on their own are the ones perform hands to its observer.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "KelvoCore/Commands/KelvoCommand.h"

using namespace kelvo;

// The rows fix an order of precedence. Text that is no command forwards even with an uncertain
// composer and an invalid context, so that question comes first; a missing shortcut or an excluded
// composer forwards too. What is left reaches inspect only with a verified composer and a valid
// context, and otherwise stops.
TEST(CommandEntryDisposition, Table) {
  using D = CommandEntryDisposition;
  using R = ComposerRecognition;
  const auto plain = std::optional<KelvoReturnShortcut>(KelvoReturnShortcut::plain);
  const auto cmd = std::optional<KelvoReturnShortcut>(KelvoReturnShortcut::command);
  const std::optional<KelvoReturnShortcut> none;
  struct Case {
    bool isCommand;
    std::optional<KelvoReturnShortcut> shortcut;
    R recognition;
    bool contextValid;
    D expected;
  } cases[] = {
      {false, plain, R::verified, true, D::forward}, {false, cmd, R::uncertain, false, D::forward},
      {true, none, R::verified, true, D::forward},   {true, plain, R::excluded, true, D::forward},
      {true, plain, R::verified, true, D::inspect},  {true, cmd, R::verified, true, D::inspect},
      {true, plain, R::uncertain, true, D::stop},    {true, plain, R::uncertain, false, D::stop},
      {true, cmd, R::verified, false, D::stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveEntryDisposition(c.isCommand, c.shortcut, c.recognition, c.contextValid), c.expected)
        << c.isCommand << " " << (c.shortcut ? rawValue(*c.shortcut) : "-") << " " << rawValue(c.recognition) << " "
        << c.contextValid;
  }
}

// Composing confirms only for plain Return with allowsConfirmation set. Unknown probes only when
// japanese, safeBreak and endCaret all hold and the shortcut is plain; each later unknown row
// breaks one of these, with allowsConfirmation true to show that it does not help.
TEST(CommandReturnDecision, Table) {
  using C = CompositionState;
  using D = CommandReturnDecision;
  const auto P = KelvoReturnShortcut::plain;
  const auto K = KelvoReturnShortcut::command;
  struct Case {
    C composition;
    bool japanese, safeBreak, endCaret;
    KelvoReturnShortcut shortcut;
    bool allowsConfirmation;
    D expected;
  } cases[] = {
      {C::clear, false, false, false, P, false, D::capture},
      {C::clear, true, true, true, K, true, D::capture},
      {C::composing, false, false, false, P, true, D::confirmComposition},
      {C::composing, true, true, true, P, false, D::stop},
      {C::composing, false, false, false, K, true, D::stop},
      {C::unknown, true, true, true, P, false, D::probeLineBreak},
      {C::unknown, false, true, true, P, true, D::stop},
      {C::unknown, true, false, true, P, true, D::stop},
      {C::unknown, true, true, false, P, true, D::stop},
      {C::unknown, true, true, true, K, true, D::stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        resolveReturnDecision(c.composition, c.japanese, c.safeBreak, c.endCaret, c.shortcut, c.allowsConfirmation),
        c.expected)
        << static_cast<int>(c.composition) << c.japanese << c.safeBreak << c.endCaret << rawValue(c.shortcut)
        << c.allowsConfirmation;
  }
}

TEST(CommandRemovalReadback, ClassificationAndTexts) {
  using B = CommandRemovalReadback;
  // The accented letter is one code point here. One row spells it as e plus U+0301, which makes 13
  // UTF-8 bytes instead of 12 and must still count as unchanged, so a plain byte comparison would
  // fail.
  const std::string expected = "/kelvo caf\u00e9";
  struct Case {
    // An absent value means the read gave nothing; an empty string is a successful read of an
    // empty editor.
    std::optional<std::string_view> value;
    B readback;
  } cases[] = {
      {std::nullopt, B::unavailable},
      {"", B::empty},
      {" \t\n", B::whitespaceOnly},
      {"\u3000\u2028\r\n", B::whitespaceOnly},
      {"\u200B", B::changed},  // zero-width space is not white space
      {expected, B::unchanged},
      {"/kelvo cafe\u0301", B::unchanged},  // canonically equivalent
      {"/kelvo caf\u00e9!", B::changed},
      {" x ", B::changed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyReadback(c.value, expected), c.readback) << c.value.value_or("<absent>");
  }

  // No value both confirms and allows a retry: empty and whitespace-only settle the removal,
  // unchanged and unavailable leave room for another read, and the other two do neither.
  struct Row {
    B readback;
    const char* text;
    bool confirms;
    bool retry;
  } rows[] = {
      {B::notAttempted, "Not attempted", false, false},
      {B::empty, "Empty confirmed", true, false},
      {B::whitespaceOnly, "Whitespace or line breaks only", true, false},
      {B::unchanged, "Same text as captured (content not recorded)", false, true},
      {B::changed, "Different text (content not recorded)", false, false},
      {B::unavailable, "Unavailable", false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.readback), r.text);
    EXPECT_EQ(commandRemovalReadbackFromRawValue(r.text), r.readback);
    EXPECT_EQ(confirmsRemoval(r.readback), r.confirms) << r.text;
    EXPECT_EQ(canRetryReadOnly(r.readback), r.retry) << r.text;
  }
  // Lookup is case-sensitive: this differs from the real text only in its first letter.
  EXPECT_EQ(commandRemovalReadbackFromRawValue("unavailable"), std::nullopt);
}

// The sentence itself is the raw value, so rewording one also changes what the reverse lookup
// accepts.
TEST(CommandRemovalOutcome, Sentences) {
  using O = CommandRemovalOutcome;
  struct Row {
    O outcome;
    const char* text;
  } rows[] = {
      {O::cleared, "Removed the command from the original editor."},
      {O::focusChanged, "The editor changed, so the command was not removed. Instructions were passed to Kelvo."},
      {O::textChanged,
       "The input changed, so the command was not removed. Captured instructions were passed to "
       "Kelvo."},
      {O::unavailable,
       "Input state could not be verified, so the command was not removed. Instructions were "
       "passed to Kelvo."},
      {O::writeFailed,
       "Command removal could not be verified. Instructions were passed to Kelvo. Check the "
       "original editor."},
      {O::verificationFailed,
       "Input state after removal could not be verified. Instructions were passed to Kelvo. Check "
       "the original editor."},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.outcome), r.text);
    EXPECT_EQ(commandRemovalOutcomeFromRawValue(r.text), r.outcome);
  }
  EXPECT_EQ(commandRemovalOutcomeFromRawValue("cleared"), std::nullopt);
}

namespace { namespace KELVO_UNITY_ID {

// An editor whose answers are scripted in call order; it logs every call.
struct ScriptedEditor {
  // Each call takes its answer off the front, so a script needs an entry for every call that
  // perform makes: front() on an empty deque is undefined.
  std::deque<bool> focus;
  std::deque<std::optional<std::string>> reads;
  bool writeAccepted = true;
  std::string log;
  // Stays absent when the observer did not run, which differs from an observed value of
  // unavailable.
  std::optional<CommandRemovalReadback> observed;

  CommandRemovalOutcome remove(std::string_view expected) {
    // The log letters stand for the callbacks: F for focus, R for read, W for write, O for the
    // observer.
    return CommandRemoval::perform(
        expected,
        [this] {
          log += "F";
          const bool answer = focus.front();
          focus.pop_front();
          return answer;
        },
        [this] {
          log += "R";
          auto answer = reads.front();
          reads.pop_front();
          return answer;
        },
        [this] {
          log += "W";
          return writeAccepted;
        },
        [this](CommandRemovalReadback readback) {
          log += "O";
          observed = readback;
        });
  }
};

// A full run logs FRFWRO: focus is checked on both sides of the first read, then come the write,
// the read-back and the observer. A failed check ends the run before the write, so the log stops
// at F, FR or FRF. After the write the read-back decides first: empty or blank text is cleared
// even when the write was refused. Otherwise a refused write gives writeFailed and an accepted one
// verificationFailed.
TEST(CommandRemoval, Steps) {
  using O = CommandRemovalOutcome;
  using B = CommandRemovalReadback;
  const std::string text = "/kelvo go on";
  struct Case {
    const char* name;
    std::deque<bool> focus;
    std::deque<std::optional<std::string>> reads;
    bool writeAccepted;
    O outcome;
    const char* log;
    std::optional<B> observed;
  } cases[] = {
      {"cleared", {true, true}, {text, ""}, true, O::cleared, "FRFWRO", B::empty},
      {"cleared to a line break", {true, true}, {text, "\n"}, true, O::cleared, "FRFWRO", B::whitespaceOnly},
      {"write refused but empty", {true, true}, {text, ""}, false, O::cleared, "FRFWRO", B::empty},
      {"focus changed first", {false}, {}, true, O::focusChanged, "F", std::nullopt},
      {"unreadable text", {true}, {std::nullopt}, true, O::unavailable, "FR", std::nullopt},
      {"typed after capture", {true}, {text + "!"}, true, O::textChanged, "FR", std::nullopt},
      {"focus changed around the read", {true, false}, {text}, true, O::focusChanged, "FRF", std::nullopt},
      {"write accepted, text still there",
       {true, true},
       {text, text},
       true,
       O::verificationFailed,
       "FRFWRO",
       B::unchanged},
      {"write refused, text still there", {true, true}, {text, text}, false, O::writeFailed, "FRFWRO", B::unchanged},
      {"write refused, other text", {true, true}, {text, "x"}, false, O::writeFailed, "FRFWRO", B::changed},
      {"read-back failed", {true, true}, {text, std::nullopt}, true, O::verificationFailed, "FRFWRO", B::unavailable},
  };
  for (auto& c : cases) {
    ScriptedEditor editor{c.focus, c.reads, c.writeAccepted, {}, {}};
    EXPECT_EQ(editor.remove(text), c.outcome) << c.name;
    EXPECT_EQ(editor.log, c.log) << c.name;
    EXPECT_EQ(editor.observed, c.observed) << c.name;
  }
}

// The expected text is checked before the first callback, so the empty scripts are not touched.
// The second text has 7 + 100,000 = 100,007 bytes, which is over the command limit.
TEST(CommandRemoval, NotACommandTouchesNothing) {
  for (const std::string& expected :
       {std::string("hello"), "/kelvo " + std::string(KelvoCommand::maximumEditorBytes, 'a')}) {
    ScriptedEditor editor;
    EXPECT_EQ(editor.remove(expected), CommandRemovalOutcome::unavailable);
    EXPECT_EQ(editor.log, "");
  }
}

}}  // namespace
