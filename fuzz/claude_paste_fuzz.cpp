// Text pasted into Claude Code's editor, as Kelvo expects the tool to record it: for any text, the
// editor's form keeps no control character but line feeds, is valid UTF-8 and trimmed, reads the
// same when pasted once more, and is the receipt of the text that was pasted; the text as the
// window shows it is what the editor shows of it. Payloads are terminal
// output as often as prose, so escape sequences of every kind, finished or not, are its main input.

#include "FuzzSupport.h"
#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string_view text = fuzz::bytes(data, size);
  // A payload is made of transcript text, which the reader has checked.
  if (!text::isValidUTF8(text)) return 0;

  const std::string form = ClaudeCodePaste::editorForm(text);
  FUZZ_CHECK(text::isValidUTF8(form));
  FUZZ_CHECK(form == text::trimmed(form));
  for (const char c : form) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte == '\n' || (byte >= 0x20 && byte != 0x7F));
  }
  for (std::size_t i = 0; i < form.size();) {
    std::size_t length = 1;
    const char32_t c = text::decodeAt(form, i, &length);
    FUZZ_CHECK(c < 0x80 || c > 0x9F);
    i += length;
  }
  FUZZ_CHECK(ClaudeCodePaste::editorForm(form) == form);
  // The window shows the text as the editor shows it pasted: what the editor records of that is
  // what it records of the text, and nothing of it is a control character but a break or a tab.
  if (const auto shown = ClaudeCodePaste::shownForm(text)) {
    FUZZ_CHECK(text::isValidUTF8(*shown));
    FUZZ_CHECK(ClaudeCodePaste::editorForm(*shown) == form);
    FUZZ_CHECK(!ClaudeCodePaste::shownForm(*shown));
    for (const char c : *shown) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte == '\n' || byte == '\r' || byte == '\t' || (byte >= 0x20 && byte != 0x7F));
    }
  }

  // The message the tool records for the paste reads as the editor's form, from a terminal that
  // hands a CR LF pair over as one line end or as two: it is the receipt.
  const ReceiptMatcher matcher(text, Agent::claude);
  if (!form.empty()) FUZZ_CHECK(matcher.matches(form));
  if (ClaudeCodePaste::hasLineEndPair(text)) {
    const std::string twice = ClaudeCodePaste::editorForm(text, true);
    if (!twice.empty()) FUZZ_CHECK(matcher.matches(twice));
  }
  return 0;
}
