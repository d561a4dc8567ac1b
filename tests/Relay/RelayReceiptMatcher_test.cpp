// Where a message of Claude Code holds a transfer typed among other words, and what is left of it
// once every copy is out: the same answers as one copy at a time, for messages whose text repeats
// itself (runs, copies next to each other, a copy inside another).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvoCore/Relay/ReceiptMatcher.h"

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

TEST(RelayReceiptMatcher, ACopyAmongTypedWordsIsTheFirstThatStandsAmongWhiteSpace) {
  const std::string zeros = "me: dump\n\ncodex: 0000";
  struct Row {
    const char* name;
    std::string payload;
    std::string message;
    std::optional<std::size_t> at;  // where the copy begins in the message as recorded
  } rows[] = {
      {"in a run of its last character, glued to it", zeros, "x " + zeros + "00000 y", std::nullopt},
      {"in a run, then standing", zeros, "x " + zeros + "0 " + zeros + " y", 2 + zeros.size() + 2},
      {"copies overlapping, neither standing", "a\nba\nb", "a\nba\nba\nb", std::nullopt},
      {"the first glued, the second standing", "a\nba\nb", "xa\nba\nb a\nba\nb", 8},
      {"a needle that repeats itself, no copy standing", "a\nba\nba", "ba\nba\nba\nba\nb", std::nullopt},
      {"a needle that repeats itself, the last copy standing", "a\nba\nba", "ba\nba\nba\nba\nb a\nba\nba", 14},
      {"at the message's end", "one\ntwo", "see one\ntwo", 4},
      {"behind a no-break space", "one\ntwo", "see\u00a0one\ntwo", 5},
  };
  for (const Row& row : rows) {
    const ReceiptMatcher matcher(row.payload, Agent::claude);
    const auto place = matcher.locate(row.message);
    ASSERT_EQ(place.has_value(), row.at.has_value()) << row.name;
    if (!place) continue;
    EXPECT_EQ(place->kind, PayloadPlace::Kind::within) << row.name;
    EXPECT_EQ(place->begin, *row.at) << row.name;
  }
}

TEST(RelayReceiptMatcher, EveryCopyIsTakenOutAndTheWordsAroundThemJoined) {
  const std::string p = "me: ok\n\ncodex: done";
  const auto span = [&](std::size_t at) {
    return PastedSpan{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(p.size())};
  };
  struct Row {
    const char* name;
    std::string payload;
    std::string message;
    std::vector<PastedSpan> pasted;
    std::optional<std::string> left;  // nothing: no copy; "": nothing else
    std::vector<PastedSpan> leftPasted = {};
  } rows[] = {
      {"typed twice among words", p, "Look: " + p + " and " + p + " thanks", {}, "Look: and thanks"},
      {"a line end on either side joins by a line end", p, "x " + p + "\ny", {}, "x\ny"},
      {"nothing but copies", p, p + "\n\n" + p + " " + p, {}, ""},
      {"a copy the join brings about", "a\nb", "a\na\nb\nb x", {}, "x"},
      {"pasted twice, another block kept",
       p,
       "See:\n" + p + "\nand\nother\nblock\n" + p + "\nthanks",
       {span(5), {static_cast<std::uint32_t>(10 + p.size()), 11}, span(22 + p.size())},
       "See:\nand\nother\nblock\nthanks",
       {{9, 11}}},
      {"pasted, then typed", p, p + "\nso " + p + " ok", {span(0)}, "so ok"},
      {"pasted copies only", p, p + "\n" + p, {span(0), span(p.size() + 1)}, ""},
      {"a one-line transfer inside a line", "me: ok", "tell me: ok?", {}, std::nullopt},
      {"glued to a word", p, "look:" + p, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    const ReceiptMatcher matcher(row.payload, Agent::claude);
    const auto left = matcher.withoutPayload(row.message, row.pasted);
    ASSERT_EQ(left.has_value(), row.left.has_value()) << row.name;
    if (!left) continue;
    EXPECT_EQ(left->text, *row.left) << row.name;
    EXPECT_EQ(left->pasted, row.leftPasted) << row.name;
  }
}

// What goes back of an edited copy: the lines the user put in, never the transfer's own, changed
// or not.
TEST(RelayReceiptMatcher, OfACopyEditedBeforeItWasSentOnlyTheLinesTypedInAreLeft) {
  const std::string payload = "Instructions: Reveiw the parser change\n\nme: Build the parser\n\ncodex: Parser built";
  struct Row {
    const char* name;
    std::string message;
    std::optional<std::string> left;
  } rows[] = {
      {"a typo fixed", "Instructions: Review the parser change\n\nme: Build the parser\n\ncodex: Parser built", ""},
      {"lines typed before, in and after it, a word changed",
       "Please:\nInstructions: Reveiw the parser change\nAlso the lexer.\n\nme: Build the parser\n\ncodex: Parser "
       "done\n\nThanks",
       "Please:\nAlso the lexer.\nThanks"},
      {"two of its three lines changed", "Instructions: Review the parser changes\n\nme: Build the parsers\n\ncodex: Parser built",
       std::nullopt},
  };
  const ReceiptMatcher matcher(payload, Agent::claude);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto left = matcher.withoutPayload(row.message);
    ASSERT_EQ(left.has_value(), row.left.has_value());
    if (left) {
      EXPECT_EQ(left->text, *row.left);
    }
  }
}

// An edited copy changes at most sixteen lines (each line changed a little counts as one taken
// out and one put in), keeps every line of the transfer or changes it a little, and keeps four
// fifths of it as it was: at the limits, with a line the transfer holds twice, and with its first
// or last line rewritten while the message holds the others.
TEST(RelayReceiptMatcher, AnEditedCopyChangesSixteenLinesAtMost) {
  std::vector<std::string> lines;
  for (int n = 1; n <= 12; ++n) lines.push_back("codex: step " + std::to_string(n) + " of the parser is done now");
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "\n") + part;
    return out;
  };
  // `parts` with their first `changed` lines changed a little and `typed` lines put in after the
  // sixth.
  const auto edited = [&](std::vector<std::string> parts, int changed, int typed) {
    for (int n = 0; n < changed; ++n) parts[static_cast<std::size_t>(n)].replace(6, 4, "STEP");
    for (int n = 0; n < typed; ++n) parts.insert(parts.begin() + 6, "a line typed in, number " + std::to_string(n));
    return joined(parts);
  };
  std::vector<std::string> twice = lines;
  twice.insert(twice.begin() + 3, "----");
  twice.insert(twice.begin() + 9, "----");
  std::vector<std::string> once = twice;
  once.erase(once.begin() + 9);
  std::vector<std::string> firstRewritten = lines;
  firstRewritten.front() = "codex: all of it was rewritten by hand";
  std::vector<std::string> lastRewritten = lines;
  lastRewritten.back() = "codex: all of it was rewritten by hand";
  struct Row {
    const char* name;
    std::vector<std::string> payload;
    std::string message;
    bool found;
  } rows[] = {
      {"four lines changed, eight typed in: sixteen", lines, edited(lines, 4, 8), true},
      {"four lines changed, nine typed in: seventeen", lines, edited(lines, 4, 9), false},
      {"sixteen lines typed in", lines, edited(lines, 0, 16), true},
      {"eight lines changed a little", lines, edited(lines, 8, 0), true},
      {"a line it holds twice, kept twice among lines typed in", twice, edited(twice, 0, 12), true},
      {"a line it holds twice, kept once", twice, joined(once), false},
      {"its first line rewritten", lines, joined(firstRewritten), false},
      {"its last line rewritten", lines, joined(lastRewritten), false},
  };
  for (const Row& row : rows) {
    const std::string payload = joined(row.payload);
    const ReceiptMatcher matcher(payload, Agent::claude);
    const auto place = matcher.locate(row.message);
    EXPECT_EQ(place.has_value(), row.found) << row.name;
    if (place && row.found) {
      EXPECT_EQ(place->kind, PayloadPlace::Kind::edited) << row.name;
    }
  }
}
}}  // namespace
