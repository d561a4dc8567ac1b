/*
 * Checks which key chord, if any, CodexCopyShortcutPolicy settles on for the text of a keybindings
 * file, and which thread id CodexDeepLink takes from a link. assessFile stands for a file that was
 * found and read, so the first table varies only its bytes; the other arguments of assess have
 * their own test. Each table is run by a loop after it, so a further case needs only another row.
 */
#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {

using D = CodexCopyShortcutDisposition;

// By the cases below, cmd+alt+l gives this value; adding control sets the third member and adding
// shift the fifth. The accepted chords all have l as their key and 37 as their first member.
constexpr CodexCopyShortcut standardChord{37, true, false, true, false};

CodexCopyShortcutAssessment assessFile(const std::string& data) {
  // The flags say that the file's location is confirmed and that reading it did not fail.
  return CodexCopyShortcutPolicy::assess(data, true, false);
}

// A single binding of copyDeeplink replaces the standard chord, which others may then use: x can
// hold cmd+alt+l when copyDeeplink has cmd+alt+shift+l. Two bindings are ambiguous even if
// identical, but a null key beside a chord means disabled.
TEST(CodexCopyShortcutPolicy, ChoosesChord) {
  struct Case {
    const char* name;
    // An empty command is rejected as invalidJSON here, while CodexKeybindingPolicy accepts one.
    std::string data;
    // The chosen chord must not occur among another command's strokes. In cmd+k alt+cmd+L the
    // second stroke equals cmd+alt+l, because modifier order and letter case do not count, so the
    // result is conflicting. Syntax that is not understood wins over a usable binding: the extra
    // member when turns custom into unknownSyntax.
    D disposition;
    // Set only for standard and custom; the other results in the table carry no chord. A supported
    // chord is a single stroke of l with command and option, to which shift or control may be
    // added.
    std::optional<CodexCopyShortcut> shortcut;
  } cases[] = {
      {"empty file", "", D::standard, standardChord},
      {"blank file", " \n\r\n\t", D::standard, standardChord},
      {"empty array", "[]", D::standard, standardChord},
      {"unrelated binding", R"([{"command":"x","key":"cmd+k"}])", D::standard, standardChord},
      {"same chord rebound", R"([{"command":"copyDeeplink","key":"cmd+alt+l"}])", D::custom, standardChord},
      {"with shift", R"([{"command":"copyDeeplink","key":"cmd+alt+shift+l"}])", D::custom,
       CodexCopyShortcut{37, true, false, true, true}},
      {"with control", R"([{"command":"copyDeeplink","key":"ctrl+cmd+alt+L"}])", D::custom,
       CodexCopyShortcut{37, true, true, true, false}},
      {"version 1.0", R"([{"command":"copyDeeplink","key":"super+option+l","version":1.0}])", D::custom, standardChord},
      {"without option", R"([{"command":"copyDeeplink","key":"cmd+l"}])", D::unsupportedShortcut, std::nullopt},
      {"other key", R"([{"command":"copyDeeplink","key":"cmd+alt+k"}])", D::unsupportedShortcut, std::nullopt},
      {"two strokes", R"([{"command":"copyDeeplink","key":"cmd+alt+l cmd+alt+l"}])", D::unsupportedShortcut,
       std::nullopt},
      {"unbound", R"([{"command":"copyDeeplink","key":null}])", D::disabled, std::nullopt},
      {"unbound and bound", R"([{"command":"copyDeeplink","key":"cmd+alt+l"},{"command":"copyDeeplink","key":null}])",
       D::disabled, std::nullopt},
      {"two bindings",
       R"([{"command":"copyDeeplink","key":"cmd+alt+l"},{"command":"copyDeeplink","key":"cmd+alt+shift+l"}])",
       D::ambiguous, std::nullopt},
      {"two identical bindings",
       R"([{"command":"copyDeeplink","key":"cmd+alt+l"},{"command":"copyDeeplink","key":"cmd+alt+l"}])", D::ambiguous,
       std::nullopt},
      {"standard chord taken", R"([{"command":"x","key":"cmd+alt+l"}])", D::conflicting, std::nullopt},
      {"standard chord taken as second stroke", R"([{"command":"x","key":"cmd+k alt+cmd+L"}])", D::conflicting,
       std::nullopt},
      {"own chord avoids the taken one",
       R"([{"command":"x","key":"cmd+alt+l"},{"command":"copyDeeplink","key":"cmd+alt+shift+l"}])", D::custom,
       CodexCopyShortcut{37, true, false, true, true}},
      {"custom chord taken",
       R"([{"command":"copyDeeplink","key":"cmd+alt+shift+l"},{"command":"x","key":"shift+alt+cmd+l"}])",
       D::conflicting, std::nullopt},
      {"extra member after a binding",
       R"([{"command":"copyDeeplink","key":"cmd+alt+l"},{"command":"x","key":"cmd+k","when":"x"}])", D::unknownSyntax,
       std::nullopt},
      {"bad version", R"([{"command":"x","key":"cmd+k","version":true}])", D::unknownSyntax, std::nullopt},
      {"blank key", R"([{"command":"x","key":" "}])", D::unknownSyntax, std::nullopt},
      {"invalid stroke", R"([{"command":"x","key":"cmd+k f25"}])", D::unknownSyntax, std::nullopt},
      {"empty command", R"([{"command":"","key":"cmd+k"}])", D::invalidJSON, std::nullopt},
      {"missing key", R"([{"command":"copyDeeplink"}])", D::invalidJSON, std::nullopt},
      {"key a number", R"([{"command":"copyDeeplink","key":1}])", D::invalidJSON, std::nullopt},
      {"not UTF-8", "[\xc3]", D::invalidJSON, std::nullopt},
      {"object", "{}", D::invalidJSON, std::nullopt},
      {"array of strings", R"(["copyDeeplink"])", D::invalidJSON, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto assessment = assessFile(c.data);
    EXPECT_EQ(assessment.disposition, c.disposition) << c.name;
    EXPECT_EQ(assessment.shortcut, c.shortcut) << c.name;
  }
}

TEST(CodexCopyShortcutPolicy, LocationReadStateSizeAndVersions) {
  const auto assess = CodexCopyShortcutPolicy::assess;
  EXPECT_EQ(assess(std::nullopt, false, false), (CodexCopyShortcutAssessment{D::unconfirmed, std::nullopt}));
  // A failed read outweighs the data passed along; [] alone would be standard.
  EXPECT_EQ(assess("[]", true, true).disposition, D::unreadable);
  EXPECT_EQ(assess(std::nullopt, true, false), (CodexCopyShortcutAssessment{D::standard, standardChord}));
  const std::string binding = R"([{"command":"copyDeeplink","key":"cmd+alt+shift+l"}])";
  // The limit of 65'536 bytes is inclusive. The newlines after the array are plain padding, so the
  // binding still counts; with one byte more the size alone decides.
  EXPECT_EQ(assessFile(binding + std::string(65'536 - binding.size(), '\n')).disposition, D::custom);
  EXPECT_EQ(assessFile(binding + std::string(65'537 - binding.size(), '\n')).disposition, D::oversized);

  EXPECT_TRUE(CodexCopyShortcutPolicy::isSupportedAppVersion("26.1016.62342"));
  EXPECT_TRUE(CodexCopyShortcutPolicy::isSupportedAppVersion("26.1021.31345"));
  // One build number above an accepted version fails, and so does a trailing space.
  EXPECT_FALSE(CodexCopyShortcutPolicy::isSupportedAppVersion("26.1021.31346"));
  EXPECT_FALSE(CodexCopyShortcutPolicy::isSupportedAppVersion("26.1016.62342 "));
}

TEST(CodexCopyShortcutPolicy, StatusTexts) {
  struct Case {
    D disposition;
    const char* text;
  } cases[] = {
      {D::unconfirmed,
       "Codex keybindings location is unconfirmed. The current conversation URL cannot be "
       "captured."},
      {D::standard, "The standard conversation URL copy shortcut is available in the confirmed settings."},
      {D::custom, "A supported custom shortcut can copy the conversation URL in the confirmed settings."},
      {D::disabled, "The Codex conversation URL copy shortcut is disabled."},
      {D::conflicting, "The conversation URL copy shortcut conflicts with another action. It will not be used."},
      {D::ambiguous,
       "Multiple shortcuts are assigned to conversation URL copying. A unique shortcut cannot be "
       "selected."},
      {D::unsupportedShortcut,
       "This conversation URL copy shortcut is unsupported. Command+Option+L with optional "
       "Shift/Control is supported."},
      {D::invalidJSON, "The Codex keybindings format could not be read. The URL copy action will not run."},
      {D::unknownSyntax, "Unsupported keybindings prevent safe conversation URL copying."},
      {D::oversized, "Codex keybindings exceed the read limit."},
      {D::unreadable, "The confirmed Codex keybindings could not be read."},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    // No chord is passed, even for standard and custom, so the text rests on the disposition
    // alone.
    EXPECT_EQ((CodexCopyShortcutAssessment{c.disposition, std::nullopt}.statusDescription()), c.text);
  }
}

TEST(CodexDeepLink, ThreadID) {
  const std::string id = "0199a3f2-7c1e-7d40-9b2a-5e6f7a8b9c0d";
  struct Case {
    std::string link;
    // The id comes back in lower case even if the link has capitals, but the part before it must
    // match exactly. Length alone is not enough: the id starting 0199a3f-27c1e has its first
    // hyphen one place early and still counts 36 characters, and the é takes two bytes in UTF-8,
    // which also gives 36.
    std::optional<std::string> thread;
  } cases[] = {
      {"codex://threads/" + id, id},
      {"codex://threads/0199A3F2-7C1E-7D40-9B2A-5E6F7A8B9C0D", id},
      {"codex://threads/" + id + "/", std::nullopt},
      {"codex://threads/" + id + "?x=1", std::nullopt},
      {"codex://threads/" + id + "#top", std::nullopt},
      {"codex://threads/{" + id + "}", std::nullopt},
      {"codex://threads/0199a3f27c1e7d409b2a5e6f7a8b9c0d", std::nullopt},
      {"codex://threads/0199a3f-27c1e-7d40-9b2a-5e6f7a8b9c0d", std::nullopt},
      {"codex://threads/0199a3f2-7c1e-7d40-9b2a-5e6f7a8b9c0", std::nullopt},
      {"codex://threads/0199a3f2-7c1e-7d40-9b2a-5e6f7a8b9c0g", std::nullopt},
      {"codex://threads/0199a3f2-7c1e-7d40-9b2a-5e6f7a8b9c\u00e9", std::nullopt},  // 36 bytes
      {"Codex://threads/" + id, std::nullopt},
      {"codex://Threads/" + id, std::nullopt},
      {"codex://thread/" + id, std::nullopt},
      {" codex://threads/" + id, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodexDeepLink::threadID(c.link), c.thread) << c.link;
  }
}

}}  // namespace
