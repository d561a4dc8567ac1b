#pragma once
// Where the tests find the Codex command-line tool and the stand-in model server it talks to.
// A test that needs them skips at once, naming what is missing:
//
//   if (const auto missing = kelvo::test::missingCodexPeer()) GTEST_SKIP() << *missing;

#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::test {

// The tool: KELVO_CODEX_CLI, else the copy scripts/setup.sh installs into .tools/codex.
std::filesystem::path codexExecutable();

// ../shared/peers/fake-model-server.py beside the project (or in a folder above it);
// KELVO_SHARED_DIR names another shared folder. When it is nowhere: the path it was looked for at.
std::filesystem::path fakeModelServer();

// Why the Codex peers cannot be used (naming the missing path), or nothing when both are there.
std::optional<std::string> missingCodexPeer();

}  // namespace kelvo::test
