/*
 * Checks a probe that decides, after a Return press on a /kelvo command, whether the editor
 * inserted exactly one line feed. A probe starts from the text, caret, key code, context and time
 * of the press; it is then fed key events through handleReturn and text readings through observe
 * until it leaves the waiting state with a verdict. Order matters: a line feed counts only after
 * the key's release has been handled, and a reading has to match the starting context and come
 * before the deadline. The last test covers a separate history that groups detail lines by attempt
 * id.
 */
#include "KelvoCore/Commands/LineBreakProbe.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace kelvo;
using Result = LineBreakProbe::Result;
using Handling = LineBreakProbe::ReturnHandling;

namespace { namespace KELVO_UNITY_ID {

// The Observations rows change one field of this at a time, so a single difference from the
// starting context must be enough to cancel.
const LineBreakProbe::Context kContext{412, "8D3C2F8E-7A1B-4C5D-9E0F-1A2B3C4D5E6F",
                                       "com.google.inputmethod.Japanese.base", 7};
// "/kelvo " gives 7 units and the three Japanese characters give 3; in UTF-8 the same text takes 7
// + 9 = 16 bytes.
const std::string kText = "/kelvo 続けて";  // 10 UTF-16 code units

// Dereferences the optional from start without a check, so keyCode has to be one that start
// accepts (36 or 76). The start time of 100.0 is the base for the times passed to observe.
LineBreakProbe probe(std::int64_t keyCode = 36) {
  return *LineBreakProbe::start(kText, 10, 0, kContext, keyCode, 100.0);
}

// Length is counted in UTF-16 units, so the emoji adds 2 and "😀\n" has 3. A line feed counts as
// trailing only if its run reaches the end and it is not the second half of a CR LF pair: "a\r\n"
// gives 0, while "a\r\n\n" gives 1.
TEST(LineBreakProbe, ValueShape) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "UTF-16 characters=0, trailing LF count=0"},        {"a\n\n", "UTF-16 characters=3, trailing LF count=2"},
      {"\n", "UTF-16 characters=1, trailing LF count=1"},      {"a\r\n", "UTF-16 characters=3, trailing LF count=0"},
      {"a\r\n\n", "UTF-16 characters=4, trailing LF count=1"}, {"a\nb", "UTF-16 characters=3, trailing LF count=0"},
      {"😀\n", "UTF-16 characters=3, trailing LF count=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineBreakProbe::valueShape(c.text), c.expected) << c.text;
}

TEST(LineBreakProbe, StartsOnlyOnACommandWithTheCaretAtItsEnd) {
  const auto start = [](std::string_view text, std::int64_t location, std::int64_t length, std::int64_t key,
                        double now) {
    return LineBreakProbe::start(text, location, length, kContext, key, now).has_value();
  };
  EXPECT_TRUE(start(kText, 10, 0, 36, 1.0));
  EXPECT_TRUE(start(kText, 10, 0, 76, 1.0));
  EXPECT_TRUE(start("/kelvo", 6, 0, 36, 1.0));
  // This passes 16, the byte size, where the caret position at the end is 10.
  EXPECT_FALSE(start(kText, static_cast<std::int64_t>(kText.size()), 0, 36, 1.0));  // bytes
  EXPECT_FALSE(start(kText, 9, 0, 36, 1.0));
  EXPECT_FALSE(start(kText, 10, 1, 36, 1.0));
  EXPECT_FALSE(start(kText, 10, 0, 48, 1.0));
  EXPECT_FALSE(start(kText, 10, 0, 36, std::numeric_limits<double>::infinity()));
  // The caret is at the end in this case and the next, so the refusal comes from the text itself:
  // a letter directly after the command, then a space before it.
  EXPECT_FALSE(start("/kelvox", 7, 0, 36, 1.0));
  EXPECT_FALSE(start(" /kelvo", 7, 0, 36, 1.0));

  const auto p = probe();
  // The start time of 100.0 plus a quarter of a second; both values are exact in binary, so
  // comparing doubles for equality is sound.
  EXPECT_EQ(p.deadline(), 100.25);
  EXPECT_EQ(p.result(), Result::waiting);
  EXPECT_EQ(p.lastObservationSummary(), "Not observed");
  EXPECT_EQ(p.initialSummary(), "UTF-16 characters=10, trailing LF count=0");
}

TEST(LineBreakProbe, HandlesTheHeldKeysEvents) {
  auto p = probe(36);
  // The probe follows only the key it was started with: 76 is also a Return key, but here neither
  // its press nor its release touches the state.
  EXPECT_EQ(p.handleReturn(76, true, false), Handling::unrelated);
  EXPECT_EQ(p.handleReturn(76, false, false), Handling::unrelated);
  EXPECT_EQ(p.handleReturn(36, true, true), Handling::suppressRepeat);
  EXPECT_EQ(p.handleReturn(36, false, false), Handling::releaseWithShift);
  EXPECT_TRUE(p.keyReleased());
  // The release is reported once. After it, even a new press of the same key is unrelated and
  // leaves the probe waiting for a reading.
  EXPECT_EQ(p.handleReturn(36, false, false), Handling::unrelated);
  EXPECT_EQ(p.handleReturn(36, true, false), Handling::unrelated);
  EXPECT_EQ(p.result(), Result::waiting);

  // A fresh press before the release ends the probe.
  auto q = probe(36);
  // The return value is the same as for a foreign key, so the cancellation shows only in result().
  EXPECT_EQ(q.handleReturn(36, true, false), Handling::unrelated);
  EXPECT_EQ(q.result(), Result::cancelled);
}

TEST(LineBreakProbe, Observations) {
  const std::string plusOne = kText + "\n";
  const std::string summaryOfSame =
      "At start: UTF-16 characters=10, trailing LF count=0 / At observation: UTF-16 "
      "characters=10, trailing LF count=0, selection location=10, selection length=0, content "
      "difference=Matches original content";
  const std::string summaryOfPlusOne =
      "At start: UTF-16 characters=10, trailing LF count=0 / At observation: UTF-16 "
      "characters=11, trailing LF count=1, selection location=11, selection length=0, content "
      "difference=Matches original content plus one LF";
  auto other = [](auto edit) {
    auto c = kContext;
    edit(c);
    return c;
  };
  struct Row {
    const char* name;
    // Whether the key-up is handled before the reading is taken.
    bool released;
    std::optional<std::string> text;
    // An absent text, location or length stands for a value that could not be read.
    std::optional<std::int64_t> location;
    std::optional<std::int64_t> length;
    LineBreakProbe::Context context;
    double now;
    Result expected;
    std::string summary;  // empty: not checked
  };
  // With one line feed added the text has 11 units, and a caret at 11 or 10 is accepted while 4
  // cancels. The deadline itself is already too late: 100.25 expires. An expired reading or one
  // from another process is not recorded, so the summary stays "Not observed", whereas an
  // unreadable one is recorded as unavailable.
  const Row rows[] = {
      {"unchanged, caret at end", false, kText, 10, 0, kContext, 100.1, Result::waiting, summaryOfSame},
      {"unchanged, caret moved", false, kText, 3, 0, kContext, 100.1, Result::cancelled, ""},
      {"line feed before key-up", false, plusOne, 11, 0, kContext, 100.1, Result::waiting, summaryOfPlusOne},
      {"line feed after key-up, caret after it", true, plusOne, 11, 0, kContext, 100.1, Result::insertedSingleLineBreak,
       summaryOfPlusOne},
      {"line feed after key-up, caret before it", true, plusOne, 10, 0, kContext, 100.1,
       Result::insertedSingleLineBreak, ""},
      {"line feed, caret elsewhere", true, plusOne, 4, 0, kContext, 100.1, Result::cancelled, ""},
      {"two line feeds", true, kText + "\n\n", 12, 0, kContext, 100.1, Result::cancelled,
       "At start: UTF-16 characters=10, trailing LF count=0 / At observation: UTF-16 "
       "characters=12, trailing LF count=2, selection location=12, selection length=0, content "
       "difference=Different content"},
      {"carriage return", true, kText + "\r", 11, 0, kContext, 100.1, Result::cancelled, ""},
      {"a selection", true, plusOne, 10, 1, kContext, 100.1, Result::cancelled, ""},
      {"read failed", true, std::nullopt, 11, 0, kContext, 100.1, Result::cancelled,
       "Content or selection: Unavailable"},
      {"selection unreadable", true, plusOne, 11, std::nullopt, kContext, 100.1, Result::cancelled,
       "Content or selection: Unavailable"},
      {"at the deadline", true, plusOne, 11, 0, kContext, 100.25, Result::expiredWithoutEvidence, "Not observed"},
      {"other process", true, plusOne, 11, 0, other([](auto& c) { c.processID = 9; }), 100.1, Result::cancelled,
       "Not observed"},
      {"other editor", true, plusOne, 11, 0, other([](auto& c) { c.editorID = "X"; }), 100.1, Result::cancelled, ""},
      {"other input source", true, plusOne, 11, 0, other([](auto& c) { c.inputSourceID = "com.apple.keylayout.US"; }),
       100.1, Result::cancelled, ""},
      {"new user input", true, plusOne, 11, 0, other([](auto& c) { c.inputGeneration = 8; }), 100.1, Result::cancelled,
       ""},
      {"time not finite", true, plusOne, 11, 0, kContext, std::numeric_limits<double>::quiet_NaN(), Result::cancelled,
       ""},
  };
  for (const auto& r : rows) {
    // A new probe for each row, because a verdict from one row would block the next.
    auto p = probe();
    // This is all that separates "line feed before key-up", which stays waiting, from the row
    // after it, which has the same text, caret and time.
    if (r.released) p.handleReturn(36, false, false);
    EXPECT_EQ(p.observe(r.text, r.location, r.length, r.context, r.now), r.expected) << r.name;
    EXPECT_EQ(p.result(), r.expected) << r.name;
    if (!r.summary.empty()) {
      EXPECT_EQ(p.lastObservationSummary(), r.summary) << r.name;
    }
  }
}

TEST(LineBreakProbe, AVerdictIsFinal) {
  auto p = probe();
  EXPECT_EQ(p.observe(kText, 10, 0, kContext, 100.1), Result::waiting);
  // Without this release the next reading would leave the probe waiting.
  p.handleReturn(36, false, false);
  EXPECT_EQ(p.observe(kText + "\n", 11, 0, kContext, 100.2), Result::insertedSingleLineBreak);
  const auto summary = p.lastObservationSummary();
  // Later observations neither change the verdict nor the summary.
  EXPECT_EQ(p.observe(std::nullopt, std::nullopt, std::nullopt, kContext, 100.3), Result::insertedSingleLineBreak);
  EXPECT_EQ(p.lastObservationSummary(), summary);
  // Cancelling overrides it.
  p.cancel();
  EXPECT_EQ(p.result(), Result::cancelled);
  // The same reading that earned the verdict above can no longer bring it back after a cancel.
  EXPECT_EQ(p.observe(kText + "\n", 11, 0, kContext, 100.2), Result::cancelled);
}

TEST(LineBreakAttemptHistory, KeepsTwoAttemptsOfSixteenDetails) {
  LineBreakAttemptHistory history;
  EXPECT_EQ(history.report(), "");

  // One detail more than an attempt holds. The first is kept and the second gives way, so the
  // report shows a1 and then a3 to a17, 16 lines in all.
  for (int i = 1; i <= 17; ++i) history.record("A", "a" + std::to_string(i));
  std::string firstAttempt = "Attempt 1:\na1";
  for (int i = 3; i <= 17; ++i) firstAttempt += "\na" + std::to_string(i);
  EXPECT_EQ(history.report(), "Last two Japanese Return attempts (no content):\n" + firstAttempt);

  history.record("B", "b1");
  history.record("C", "c1");
  history.record("B", "b2");
  // The sequence counts attempts, not records: A, B and C took 1, 2 and 3, and the second record
  // for B joined its existing attempt.
  EXPECT_EQ(history.sequence(), 3);
  EXPECT_EQ(history.report(), "Last two Japanese Return attempts (no content):\nAttempt 2:\nb1\nb2\nAttempt 3:\nc1");
  // A dropped attempt's id starts a new attempt with the next number.
  history.record("A", "again");
  // B received its last detail after C began, yet B is the one dropped: age is measured from an
  // attempt's start, not from its latest record.
  EXPECT_EQ(history.report(), "Last two Japanese Return attempts (no content):\nAttempt 3:\nc1\nAttempt 4:\nagain");
}

}}  // namespace
