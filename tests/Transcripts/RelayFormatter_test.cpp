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
