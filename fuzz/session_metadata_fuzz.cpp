// The catalog's reading of a transcript's metadata (the session line of a Codex file, the first
// main-line record of a Claude Code file). The first input byte's lowest bit chooses the agent, the
// rest of the first two bytes put up to 60,000 blank lines in front of the text, moving the
// deciding line across the reader's growing chunks: the outcome must not change.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

namespace {

using namespace kelvo;

struct Outcome {
  std::optional<ConversationCatalogError::Kind> error;
  std::string sessionID;
  std::string title;
  std::optional<std::string> workingDirectory;
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::string& path, std::string_view contents, Agent agent) {
  fuzz::writeFile(path, contents);
  Outcome outcome;
  try {
    const ConversationReference reference = ConversationCatalog::reference(path, agent);
    FUZZ_CHECK(reference.agent == agent);
    FUZZ_CHECK(!reference.sessionID.empty());
    FUZZ_CHECK(reference.transcriptPath == path::standardize(path));
    FUZZ_CHECK(!reference.desktopSessionID);
    outcome.sessionID = reference.sessionID;
    outcome.title = reference.title;
    outcome.workingDirectory = reference.workingDirectory;
  } catch (const ConversationCatalogError& error) {
    outcome.error = error.kind();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Agent agent = (data[0] & 1) != 0 ? Agent::claude : Agent::codex;
  const std::size_t blankLines = (data[0] >> 1 | std::size_t{data[1]} << 7) % 60'000;
  const std::string_view text = fuzz::bytes(data + 2, size - 2);
  const std::string shifted = std::string(blankLines, '\n') + std::string(text);
  const std::string path = fuzz::scratchPath("rollout.jsonl");
  const Outcome plain = read(path, text, agent);
  FUZZ_CHECK(read(path, shifted, agent) == plain);

  // A scan lists the file as its own reading names it, or leaves it out: always when that reading
  // fails, and for a Codex subagent's thread.
  static const std::string root = [] {
    const std::string folder = fuzz::scratchPath("root");
    std::filesystem::create_directories(folder);
    return folder;
  }();
  fuzz::writeFile(root + "/rollout.jsonl", text);
  const std::vector<ConversationReference> listed = ConversationCatalog::discover({{agent, root}}, std::nullopt);
  FUZZ_CHECK(listed.size() <= 1);
  if (plain.error) FUZZ_CHECK(listed.empty());
  if (agent == Agent::claude) FUZZ_CHECK(listed.size() == (plain.error ? 0u : 1u));
  if (!listed.empty()) {
    FUZZ_CHECK(listed[0].sessionID == plain.sessionID);
    FUZZ_CHECK(listed[0].title == plain.title);
    FUZZ_CHECK(listed[0].workingDirectory == plain.workingDirectory);
  }
  return 0;
}
