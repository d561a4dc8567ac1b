// One session file of the Claude desktop app ("local_….json" below its session folder), which
// ties a desktop session to a Claude Code session.

#include <sys/stat.h>

#include "FuzzSupport.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string root = fuzz::scratchPath("claude-code-sessions");
  const std::string folder = root + "/account/workspace";
  static const bool made = [&] {
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/account").c_str(), 0700);
    return ::mkdir(folder.c_str(), 0700) == 0;
  }();
  FUZZ_CHECK(made);
  fuzz::writeFile(folder + "/local_0d9f3c1e-8a2b-4c5d-9e6f-7a8b9c0d1e2f.json", fuzz::bytes(data, size));
  const auto records = ConversationCatalog::desktopMetadata(root);
  FUZZ_CHECK(records.size() <= 1);
  for (const auto& record : records) {
    FUZZ_CHECK(!record.cliID.empty());
    FUZZ_CHECK(record.desktopID.starts_with("local_"));
  }
  return 0;
}
