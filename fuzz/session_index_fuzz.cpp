// The Codex home's "session_index.jsonl": thread titles by thread id.

#include "FuzzSupport.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string path = fuzz::scratchPath("session_index.jsonl");
  fuzz::writeFile(path, fuzz::bytes(data, size));
  for (const auto& [id, title] : ConversationCatalog::codexTitles(path)) {
    FUZZ_CHECK(!id.empty());
    FUZZ_CHECK(!text::trimmed(title).empty());
    FUZZ_CHECK(text::isValidUTF8(id) && text::isValidUTF8(title));
  }
  return 0;
}
