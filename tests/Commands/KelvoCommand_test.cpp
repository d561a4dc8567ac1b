/*
 * Checks how editor text and key events become a command. The grammar and byte-limit tests cover
 * parsing alone; the policy tests add the conditions on application, editor, composition and key
 * that must hold before text counts as a command. The shortcut tests cover the modifier set and
 * the mapping from modifiers to a Return shortcut. The tests of key suppression, Command release
 * and accessibility preparation are scripts on one stateful object, so each expectation depends on
 * the calls before it and the lines cannot be reordered.
 */
#include "KelvoCore/Commands/KelvoCommand.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvo;

// The prefix must open the text in lower case and be followed by the end or by one white-space
// character. That single separator is dropped and the rest is kept verbatim, so a second space or
// trailing blanks stay in the instruction. A character here includes its combining marks, which is
// why a mark after the final o spoils the prefix.
TEST(KelvoCommand, Grammar) {
  // One byte for the space plus 100 marks of two bytes each. The whole run must go as one
  // separator, so a parser that looks ahead a fixed, short distance would leave marks in the
  // instruction.
  std::string longSeparator = " ";  // one character of 201 bytes
  for (int i = 0; i < 100; ++i) longSeparator += "\u0301";
  struct Case {
    std::string text;
    // An empty string is different from absent: the bare prefix is a command with no instruction.
    std::optional<std::string> instruction;  // absent: no command
  } cases[] = {
      {"/kelvo", ""},
      {"/kelvo ", ""},
      {"/kelvo fix it", "fix it"},
      {"/kelvo  two spaces", " two spaces"},
      {"/kelvo\tafter tab", "after tab"},
      {"/kelvo\nafter line feed", "after line feed"},
      {"/kelvo\r\nafter CRLF", "after CRLF"},        // the pair is one separator
      {"/kelvo\u3000\u5168\u89d2", "\u5168\u89d2"},  // ideographic space
      {"/kelvo\u00A0nbsp", "nbsp"},
      {"/kelvo line one\n\nline two\n  ", "line one\n\nline two\n  "},
      {"/kelvo \u0301x", "x"},  // a mark joins the separator's character and goes with it
      {" /kelvo", std::nullopt},
      {"\n/kelvo x", std::nullopt},
      {"/Kelvo x", std::nullopt},
      {"/KELVO", std::nullopt},
      {"/kelvox", std::nullopt},
      {"/kelvo1", std::nullopt},
      {"/kelvo-x", std::nullopt},
      {"/kelv", std::nullopt},
      {"", std::nullopt},
      {"/kelvo\u0301 x", std::nullopt},  // combining mark changes the sixth character
      {"kelvo x", std::nullopt},
      {"/kelvo" + longSeparator + "x", "x"},
  };
  for (const auto& c : cases) {
    const auto command = KelvoCommand::parse(c.text);
    if (c.instruction) {
      // ASSERT leaves the test here, so the next line cannot dereference an empty optional.
      ASSERT_TRUE(command.has_value()) << c.text;
      EXPECT_EQ(command->instruction, *c.instruction) << c.text;
    } else {
      EXPECT_FALSE(command.has_value()) << c.text;
    }
  }
}

TEST(KelvoCommand, ByteLimitCountsUTF8) {
  const std::string prefix = "/kelvo ";
  // The limit covers the whole text, prefix included: 7 + 99,993 = 100,000 bytes passes and one
  // more byte fails.
  const std::string atLimit = prefix + std::string(KelvoCommand::maximumEditorBytes - prefix.size(), 'a');
  ASSERT_EQ(atLimit.size(), 100'000u);
  EXPECT_TRUE(KelvoCommand::parse(atLimit).has_value());
  EXPECT_FALSE(KelvoCommand::parse(atLimit + "a").has_value());

  // Multi-byte characters count by their UTF-8 bytes, not by characters.
  std::string wide = prefix;
  while (wide.size() + 3 <= 100'000) wide += "\u3042";  // three bytes each
  // Brings the text to exactly 100,000 bytes whatever the prefix length. With 7 bytes of prefix,
  // 33,331 characters of three bytes already fill it and the padding is empty.
  wide += std::string(100'000 - wide.size(), 'a');
  EXPECT_TRUE(KelvoCommand::parse(wide).has_value());
  EXPECT_FALSE(KelvoCommand::parse(wide + "\u3042").has_value());
}

TEST(KelvoCommand, PolicyBundleIdentifiers) {
  EXPECT_EQ(KelvoCommandPolicy::bundleID(Agent::codex), "com.openai.codex");
  EXPECT_EQ(KelvoCommandPolicy::bundleID(Agent::claude), "com.anthropic.claudefordesktop");
  EXPECT_EQ(KelvoCommandPolicy::source("com.openai.codex"), Agent::codex);
  EXPECT_EQ(KelvoCommandPolicy::source("com.anthropic.claudefordesktop"), Agent::claude);
  // Differs from the accepted identifier only in the capital C, so the lookup is case-sensitive.
  EXPECT_EQ(KelvoCommandPolicy::source("com.openai.Codex"), std::nullopt);
  EXPECT_EQ(KelvoCommandPolicy::source("com.apple.Terminal"), std::nullopt);
  EXPECT_EQ(KelvoCommandPolicy::source(std::nullopt), std::nullopt);
}

TEST(KelvoCommand, PolicyNeedsEveryCondition) {
  // Builds inputs that pass and lets each override change them before the call. As every failing
  // case below alters a single field, it shows that this condition alone is enough to block.
  // Called with no overrides, the fold does nothing and the base case is tested.
  const auto ok = [](auto&&... overrides) {
    struct Inputs {
      std::optional<std::string_view> bundle = "com.openai.codex";
      bool composer = true;
      bool editable = true;
      CompositionState composition = CompositionState::clear;
      std::optional<KelvoReturnShortcut> shortcut = KelvoReturnShortcut::plain;
      bool isRepeat = false;
      std::string text = "/kelvo go";
    } in;
    (overrides(in), ...);
    return KelvoCommandPolicy::command(in.bundle, in.composer, in.editable, in.composition, in.shortcut, in.isRepeat,
                                       in.text)
        .has_value();
  };
  EXPECT_TRUE(ok());
  EXPECT_TRUE(ok([](auto& in) { in.shortcut = KelvoReturnShortcut::command; }));
  EXPECT_FALSE(ok([](auto& in) { in.bundle = "com.example.other"; }));
  EXPECT_FALSE(ok([](auto& in) { in.bundle = std::nullopt; }));
  EXPECT_FALSE(ok([](auto& in) { in.composer = false; }));
  EXPECT_FALSE(ok([](auto& in) { in.editable = false; }));
  EXPECT_FALSE(ok([](auto& in) { in.composition = CompositionState::composing; }));
  EXPECT_FALSE(ok([](auto& in) { in.composition = CompositionState::unknown; }));
  EXPECT_FALSE(ok([](auto& in) { in.shortcut = std::nullopt; }));
  EXPECT_FALSE(ok([](auto& in) { in.isRepeat = true; }));
  EXPECT_FALSE(ok([](auto& in) { in.text = "hello"; }));
}

// Only an empty set or Command alone maps to a shortcut. Any other modifier blocks it, even when
// Command is held as well.
TEST(ReturnShortcut, FromModifiersAndRawValues) {
  using M = ReturnModifiers;
  struct Case {
    ReturnModifiers modifiers;
    std::optional<KelvoReturnShortcut> shortcut;
  } cases[] = {
      {M{}, KelvoReturnShortcut::plain},
      {M::command, KelvoReturnShortcut::command},
      {M{M::command, M::shift}, std::nullopt},
      {M::shift, std::nullopt},
      {M::control, std::nullopt},
      {M::option, std::nullopt},
      {M::function, std::nullopt},
      {M{M::command, M::function}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(returnShortcut(c.modifiers), c.shortcut) << c.modifiers.rawValue();
  }
  EXPECT_EQ(rawValue(KelvoReturnShortcut::plain), "Return");
  EXPECT_EQ(rawValue(KelvoReturnShortcut::command), "\u2318Return");
  // Raw values are matched exactly, so a lower-case spelling or a spelled-out key name is not
  // found.
  EXPECT_EQ(returnShortcutFromRawValue("\u2318Return"), KelvoReturnShortcut::command);
  EXPECT_EQ(returnShortcutFromRawValue("Return"), KelvoReturnShortcut::plain);
  EXPECT_EQ(returnShortcutFromRawValue("return"), std::nullopt);
  EXPECT_EQ(returnShortcutFromRawValue("Cmd-Return"), std::nullopt);
  // What the user reads names this desktop's keys, never the stored symbol.
  EXPECT_EQ(shortcutText(KelvoReturnShortcut::plain), "Return");
  EXPECT_EQ(shortcutText(KelvoReturnShortcut::command), "Ctrl+Return");
}

TEST(ReturnShortcut, ModifierSetAlgebra) {
  using M = ReturnModifiers;
  // Command and Shift together make 3, so these two hold the two lowest bits.
  M set{M::command, M::shift};
  EXPECT_EQ(set.rawValue(), 3);
  EXPECT_EQ(M::function.rawValue(), 16);
  EXPECT_TRUE(set.contains(M::shift));
  // contains asks for all the given members, and Option is missing. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_FALSE(set.contains((M{M::shift, M::option})));
  EXPECT_EQ(set | M::option, (M{M::command, M::shift, M::option}));
  EXPECT_EQ(set & (M{M::shift, M::option}), M::shift);
  EXPECT_EQ(set ^ (M{M::shift, M::option}), (M{M::command, M::option}));
  EXPECT_EQ(set - M::command, M::shift);
  EXPECT_TRUE(M::shift.isSubset(set));
  EXPECT_TRUE(set.isSuperset(M::command));
  EXPECT_TRUE(set.isDisjoint((M{M::control, M::function})));
  EXPECT_FALSE(set.isDisjoint(M::command));

  // insert reports whether the set changed: Shift was already there, Control was not.
  EXPECT_FALSE(set.insert(M::shift));
  EXPECT_TRUE(set.insert(M::control));
  // remove returns just the part that was present. The set holds Command, Shift and Control, so
  // asking for Control and Option yields Control.
  EXPECT_EQ(set.remove((M{M::control, M::option})), M::control);
  EXPECT_EQ(set.remove(M::option), std::nullopt);
  // update adds the member and returns what was there before, hence nothing the first time and
  // Option the second.
  EXPECT_EQ(set.update(M::option), std::nullopt);
  EXPECT_EQ(set.update(M::option), M::option);
  EXPECT_EQ(set, (M{M::command, M::shift, M::option}));
}

TEST(ReturnShortcut, SuppressedKeySequence) {
  SuppressedKeySequence keys;
  keys.begin(36);
  EXPECT_TRUE(keys.consumes(36, true, true));  // repeat: swallowed, still suppressed
  EXPECT_TRUE(keys.consumes(36, true, true));
  // Another key passes through without ending the suppression, as the next line shows.
  EXPECT_FALSE(keys.consumes(76, false, false));  // another key
  EXPECT_TRUE(keys.consumes(36, false, false));   // release: swallowed, ends it
  EXPECT_FALSE(keys.consumes(36, false, false));  // second release goes through

  keys.begin(36);
  EXPECT_FALSE(keys.consumes(36, true, false));  // fresh press ends it and goes through
  // The fresh press already ended the suppression, so neither this release nor a later repeat is
  // swallowed.
  EXPECT_FALSE(keys.consumes(36, false, false));
  EXPECT_FALSE(keys.consumes(36, true, true));
}

// The allowance works once, and only for key 55 or 54 with no modifier left. A consume call that
// does not fit uses it up as well, so it has to be armed again before each try.
TEST(ReturnShortcut, CommandReleaseAllowance) {
  using M = ReturnModifiers;
  CommandReleaseAllowance allowance;
  EXPECT_FALSE(allowance.consume(55, M{}));  // never armed

  allowance.arm(KelvoReturnShortcut::command);
  EXPECT_TRUE(allowance.consume(55, M{}));
  EXPECT_FALSE(allowance.consume(55, M{}));  // used once

  allowance.arm(KelvoReturnShortcut::command);
  EXPECT_TRUE(allowance.consume(54, M{}));  // the right Command key

  allowance.arm(KelvoReturnShortcut::command);
  EXPECT_FALSE(allowance.consume(55, M::shift));  // Shift still held: spent
  EXPECT_FALSE(allowance.consume(55, M{}));

  allowance.arm(KelvoReturnShortcut::command);
  EXPECT_FALSE(allowance.consume(56, M{}));  // another modifier event spends it
  EXPECT_FALSE(allowance.consume(55, M{}));

  // Arming with plain Return or with no shortcut grants nothing.
  for (const auto shortcut :
       {std::optional<KelvoReturnShortcut>(KelvoReturnShortcut::plain), std::optional<KelvoReturnShortcut>()}) {
    allowance.arm(shortcut);
    EXPECT_FALSE(allowance.consume(55, M{}));
  }

  allowance.arm(KelvoReturnShortcut::command);
  allowance.cancel();
  EXPECT_FALSE(allowance.consume(55, M{}));
}

// Missing or unsupported marked text proves a clear state only when the source is known to be
// ASCII. Marked text means composing and an unreadable state means unknown, whatever the source.
TEST(KelvoCommand, CompositionTable) {
  using E = MarkedTextEvidence;
  using S = CompositionState;
  struct Case {
    E evidence;
    S knownASCII;
    S otherwise;
  } cases[] = {
      {E::marked, S::composing, S::composing},
      {E::absent, S::clear, S::unknown},
      {E::unsupported, S::clear, S::unknown},
      {E::unavailable, S::unknown, S::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveComposition(c.evidence, true), c.knownASCII);
    EXPECT_EQ(resolveComposition(c.evidence, false), c.otherwise);
  }
}

// A match needs a listed id in exact case, the type that belongs to that id, and the ascii flag. A
// layout id with the input-mode type fails, and so does an input-mode id with the layout type.
TEST(KelvoCommand, KnownASCIISources) {
  const std::string_view layout = "TISTypeKeyboardLayout";
  const std::string_view mode = "TISTypeKeyboardInputMode";
  struct Case {
    std::optional<std::string_view> id;
    std::optional<std::string_view> type;
    bool ascii;
    bool matches;
  } cases[] = {
      {"com.apple.keylayout.US", layout, true, true},
      {"com.apple.keylayout.ABC", layout, true, true},
      {"com.apple.keylayout.US", layout, false, false},
      {"com.apple.keylayout.US", mode, true, false},
      {"com.apple.keylayout.us", layout, true, false},
      {"com.apple.keylayout.German", layout, true, false},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping.Roman", mode, true, true},
      {"com.apple.inputmethod.Kotoeri.KanaTyping.Roman", mode, true, true},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping.Japanese", mode, true, false},
      {"com.google.inputmethod.Japanese.Roman", mode, true, false},
      {"com.apple.inputmethod.Kotoeri.RomajiTyping.Roman", layout, true, false},
      {"com.apple.keylayout.US", "TISTypeKeyboardInputMethod", true, false},
      {std::nullopt, layout, true, false},
      {"com.apple.keylayout.US", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnownASCIISource::matches(c.id, c.type, c.ascii), c.matches)
        << c.id.value_or("-") << " " << c.type.value_or("-") << " " << c.ascii;
  }
}

TEST(AccessibilityPreparation, Cycle) {
  using A = AccessibilityPreparation::Action;
  AccessibilityPreparation prep;
  // The arguments are a process and the current time. Asking alone changes nothing: the attempt
  // count is still 0 after both calls.
  EXPECT_EQ(prep.action(7, 0), A::request);
  EXPECT_EQ(prep.action(8, 100), A::request);
  EXPECT_EQ(prep.attemptCount(), 0);
  EXPECT_FALSE(prep.isCurrent(7));

  // The wait lasts 3 from the recorded time. Recorded at 10, it has 0.1 left at 12.9 and is over
  // at 13.0, when a probe is due.
  prep.recordRequest(7, 10);
  EXPECT_TRUE(prep.isCurrent(7));
  EXPECT_EQ(prep.attemptCount(), 1);
  EXPECT_EQ(prep.action(7, 12.9), A::wait);
  // 12.9 has no exact binary form, so the difference is compared with a tolerance.
  EXPECT_NEAR(prep.remainingWait(7, 12.9), 0.1, 1e-9);
  EXPECT_EQ(prep.remainingWait(7, 14), 0);
  EXPECT_EQ(prep.remainingWait(8, 12), 0);
  EXPECT_EQ(prep.action(7, 13.0), A::probe);

  prep.recordProbe(8, true);  // not the current process: ignored
  EXPECT_FALSE(prep.isReady(8));
  EXPECT_EQ(prep.action(7, 13.0), A::probe);

  prep.recordProbe(7, false);
  EXPECT_EQ(prep.action(7, 13.0), A::request);
  // Time 10 would lie at the very start of the old wait, so 0 shows that the failed probe ended
  // it.
  EXPECT_EQ(prep.remainingWait(7, 10), 0);
  prep.recordRequest(7, 14);
  // A further request for the same process adds to the count.
  EXPECT_EQ(prep.attemptCount(), 2);

  prep.recordProbe(7, true);
  EXPECT_TRUE(prep.isReady(7));
  // Once ready, time no longer matters, even a time before the request.
  EXPECT_EQ(prep.action(7, 0), A::none);
  EXPECT_EQ(prep.remainingWait(7, 14), 0);
  EXPECT_EQ(prep.action(8, 20), A::request);

  prep.recordRequest(8, 20);  // a new process starts over
  EXPECT_EQ(prep.attemptCount(), 1);
  EXPECT_FALSE(prep.isReady(7));
  // One process is tracked at a time: recording 8 dropped the ready state of 7, which must request
  // again.
  EXPECT_EQ(prep.action(7, 30), A::request);
}
