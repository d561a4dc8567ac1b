#include "KelvoCore/Transcripts/RelayFormatter.h"

#include <gtest/gtest.h>

using namespace kelvo;

TEST(RelayFormatter, RendersInstructionAndLabelledMessages) {
  const Message user{"u", "user", "Please look"};
  const Message answer{"a", "assistant", "Done\n\n"};
  const Message pasted{"manual", "context", " pasted "};
  const Message other{"o", "tool", "x"};
  struct Case {
    const char* name;
    Agent source;
    std::vector<Message> messages;
    std::string instruction;
    std::optional<std::string> label;
    std::string expected;
  } cases[] = {
      {"nothing", Agent::codex, {}, "", std::nullopt, ""},
      {"only blank instruction", Agent::codex, {}, " \n\u3000\t", std::nullopt, ""},
      {"instruction trimmed", Agent::claude, {}, "\n  Review this \u00A0\n", std::nullopt, "Review this"},
      {"default labels",
       Agent::codex,
       {user, answer, pasted, other},
       "",
       std::nullopt,
       "me: Please look\n\ncodex: Done\n\n\n\nme:  pasted \n\nme: x"},
      {"claude source", Agent::claude, {answer}, "Go", std::nullopt, "Go\n\nclaude: Done\n\n"},
      {"given label",
       Agent::codex,
       {user, answer},
       " Check ",
       "Reviewer",
       "Check\n\nme: Please look\n\nReviewer: Done\n\n"},
      {"empty label", Agent::codex, {answer}, "", "", ": Done\n\n"},
      // Pasted into Claude Code's or the Codex tool's editor, a first "!" would switch it to shell
      // commands and a first "/" run a command.
      {"into Claude, a note beginning with !", Agent::codex, {user}, " !echo it", std::nullopt,
       "Instructions: !echo it\n\nme: Please look"},
      {"into Claude, a note beginning with /", Agent::codex, {}, "/compact now", std::nullopt,
       "Instructions: /compact now"},
      {"into Claude, ! later in the note", Agent::codex, {}, "Run !x", std::nullopt, "Run !x"},
      {"into Codex, a note beginning with !", Agent::claude, {answer}, "!echo it", std::nullopt,
       "Instructions: !echo it\n\nclaude: Done\n\n"},
      {"into Codex, a note that is a command", Agent::claude, {}, " /status", std::nullopt, "Instructions: /status"},
      {"into Codex, ! later in the note", Agent::claude, {}, "Run !x", std::nullopt, "Run !x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayFormatter::render(c.source, c.messages, c.instruction, c.label), c.expected) << c.name;
  }
}

// A note behind a character an editor drops: Claude Code's editor drops invisible characters
// ("Removed 1 invisible character") and both drop control characters, then read what is left
// first. Into either tool, the prefix is decided on what is left.
TEST(RelayFormatter, ANoteBehindACharacterAnEditorDropsIsPrefixedAsItsEditorReadsIt) {
  const Message user{"u", "user", "Please look"};
  const std::vector<std::pair<const char*, std::string>> dropped = {
      {"zero width space", "\u200B"},  {"byte order mark", "\uFEFF"},  {"left-to-right mark", "\u200E"},
      {"word joiner", "\u2060"},       {"soft hyphen", "\u00AD"},      {"zero width joiner", "\u200D"},
      {"Hangul filler", "\u3164"},     {"language tag", "\U000E0001"}, {"two of them", "\u200B\u2060"},
      {"control character", "\x01"},  {"delete", "\x7F"},             {"control character and next line (C1)", "\x01\u0085"},
      {"escape", "\x1B"},             {"control sequence", "\x1B[0m"},
  };
  for (const Agent source : {Agent::codex, Agent::claude}) {
    for (const auto& [name, character] : dropped) {
      for (const std::string note : {"/cost", "!echo it", "/clear please"}) {
        SCOPED_TRACE(std::string(name) + " before " + note + " from " + std::string(rawValue(source)));
        EXPECT_EQ(RelayFormatter::render(source, std::vector{user}, character + note),
                  "Instructions: " + character + note + "\n\nme: Please look");
      }
    }
    // What both editors keep, or a blank they leave first before "!", switches nothing.
    for (const std::string note : {"\u2800/cost", "\u200Bplease /cost", "\u200B !echo it", "\u2800!echo it"}) {
      SCOPED_TRACE(note);
      EXPECT_EQ(RelayFormatter::render(source, {}, note), note);
    }
  }
}
