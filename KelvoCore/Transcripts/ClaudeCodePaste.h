#pragma once
// What Claude Code's interactive editor does with text pasted into it in a terminal, as the tool
// records it in its transcript:
// - A long paste (three line ends or more, or a long line) is recorded inside a wrapper,
//   `<pasted_content id="1f0a">` LF … LF `</pasted_content id="1f0a">`, with the id of four
//   lower-case hexadecimal digits repeated. A message sent while the editor is idle has two line
//   feeds before the wrapper and one after it; one queued while the tool works has none; text
//   typed around a paste stands before and after it, a blank line away.
// - The editor rewrites what is pasted: a tab becomes four spaces, every line end (CR LF, CR,
//   vertical tab, form feed, U+0085, U+2028, U+2029) a line feed, control characters and
//   invisible format characters are dropped (an escape sequence whole, as far as the editor reads
//   one: ESC and a character, ESC with an intermediate and the character after it, a control
//   sequence or a string to its end, none past a line end), one line end closing a long paste is
//   dropped, and the message is trimmed of white space at its ends (a queued one at both, an idle
//   one at its end).
// - A paste that begins with "!" switches the editor to its shell mode, and a message that
//   begins with "/" once trimmed runs as a command (except a long paste, which is recorded as
//   pasted text): neither is recorded as the message that was pasted. Both are decided after the
//   editor dropped what it drops, so an invisible character before them changes nothing.
// - A tag of the wrapper inside a message is marked with a backslash (markingTags).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"

namespace kelvo::ClaudeCodePaste {

// A message with its pasted blocks taken out of their wrappers: the pasted text in place,
// separated from text typed around it by one line end (the tool shows it so), and where each
// block stands in the result.
struct Unwrapped {
  std::string text;
  std::vector<PastedSpan> pasted;
};

// The message recorded as `stored`, unwrapped; nothing when it holds no pasted block.
std::optional<Unwrapped> unwrap(std::string_view stored);

// How a paste of `text` reads once the editor rewrote it, trimmed at both ends. A terminal hands
// the editor a CR LF pair as one line end or as two, depending on the terminal:
// `pairAsTwoLineEnds` chooses the second.
std::string editorForm(std::string_view text, bool pairAsTwoLineEnds = false);
// The text as the editor shows it once pasted (terminal output with its colours reads as the
// words without them): escape sequences, control characters and invisible format characters
// dropped as editorForm drops them, a line end of another kind a line feed; tabs, the white space
// at its ends and the breaks a window draws (line feeds, CR LF pairs, line and paragraph
// separators) kept. Nothing when that is the text as it is, as for nearly every text.
std::optional<std::string> shownForm(std::string_view text);
// Whether the text holds a CR LF pair (editorForm then depends on the terminal).
bool hasLineEndPair(std::string_view text);

// Whether pasting `text` into the empty editor would switch it out of plain text (a shell
// command or a slash command) for a paste short enough to be recorded without a wrapper, once
// the editor has dropped what it drops ("Removed 1 invisible character").
bool switchesEditorMode(std::string_view text);

// The editor marks every tag of its wrapper in a message it records, typed or pasted, short or
// long, so that only its own wrapper reads as one: a backslash after the "<" of "<pasted_content"
// or "</pasted_content" (the name in any case or in letters that look alike, white space or "/"
// between "<" and the name, and no letter, digit, "_" or "-" after it): `<\pasted_content id=…>`.
// The message as the editor records it.
std::string markingTags(std::string_view text);
// Whether the text holds a marked tag.
bool hasMarkedTag(std::string_view text);
// The message as it was typed or pasted: every such backslash taken out again, the pasted spans
// (if any) moved along. Text that held "<\pasted_content" already reads without its backslash.
std::string unmarkingTags(std::string_view text, std::vector<PastedSpan>* pasted = nullptr);

}  // namespace kelvo::ClaudeCodePaste
