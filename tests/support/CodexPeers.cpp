/*
 * Locates the two outside programs the Codex tests depend on, taking an environment variable first
 * and a path derived from the source folder otherwise, and turns an absent one into a message that
 * tells how to supply it.
 */
#include "support/CodexPeers.h"

#include <cstdlib>
#include "support/TestPaths.h"

namespace kelvo::test {

namespace fs = std::filesystem;

fs::path codexExecutable() {
  if (const char* path = std::getenv("KELVO_CODEX_CLI")) return path;
  return fs::path(KELVO_SOURCE_DIR) / ".tools/codex/node_modules/.bin/codex";
}

fs::path fakeModelServer() {
  const fs::path file = "peers/fake-model-server.py";
  if (const char* shared = std::getenv("KELVO_SHARED_DIR")) return fs::path(shared) / file;
  const fs::path beside = fs::path(KELVO_SOURCE_DIR).parent_path() / "shared" / file;
  // For a source folder /a/b/c this tries /a/b/shared and then /a/shared, stopping before the file
  // system root. When neither has the file, the nearest path is returned for the message to name.
  for (fs::path base = fs::path(KELVO_SOURCE_DIR).parent_path(); !base.empty() && base != base.root_path();
       base = base.parent_path()) {
    const fs::path candidate = base / "shared" / file;
    if (fs::exists(candidate)) return candidate;
  }
  return beside;
}

std::optional<std::string> missingCodexPeer() {
  if (const fs::path tool = codexExecutable(); !fs::exists(tool)) {
    return "The Codex CLI is not installed at " + tool.string() +
           "; scripts/setup.sh installs @openai/codex@0.169.0 into .tools/codex (KELVO_CODEX_CLI names another copy).";
  }
  if (const fs::path server = fakeModelServer(); !fs::is_regular_file(server)) {
    return "The stand-in model server is missing: " + server.string() +
           " (KELVO_SHARED_DIR names the shared folder that holds peers/fake-model-server.py).";
  }
  return std::nullopt;
}

}  // namespace kelvo::test
