#pragma once
// Where the Codex command-line tool may be installed, and which of those places holds it. A
// desktop session often starts Kelvo with a PATH that never read the user's shell profile, so the
// PATH alone misses the tool npm, nvm, pnpm or Volta installed: those folders are looked at too,
// found from the environment and the files that name them, without running a shell or npm.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/ConversationCatalog.h"

namespace kelvo {

// One place looked at: what it is ("PATH", "npm's global folder", "nvm (v22.1.0)" …) and the file
// that would be the tool there.
struct CodexToolPlace {
  std::string where;
  std::string path;
  bool operator==(const CodexToolPlace&) const = default;
};

struct CodexToolSearch {
  std::vector<CodexToolPlace> places;  // in the order they are tried, each file once
  std::optional<std::string> found;    // the first of them that is an executable file
};

namespace CodexToolLookup {

// The places, in this order: each absolute entry of PATH; npm's global bin folder (its prefix from
// NPM_CONFIG_PREFIX, else the "prefix" of the user's npmrc (NPM_CONFIG_USERCONFIG, else ~/.npmrc),
// else of the global npmrc of each node found, else that node's own prefix); ~/.local/bin;
// ~/.npm-global/bin; the bin folders of nvm's node versions (NVM_DIR, else ~/.nvm), newest first;
// pnpm's home (PNPM_HOME, else ~/.local/share/pnpm); Volta's bin folder (VOLTA_HOME, else
// ~/.volta); /usr/local/bin. Relative paths are never used: they name another folder for every
// working directory.
CodexToolSearch search(std::string_view home, const EnvironmentVariables& environment);

// The "prefix" an npmrc file sets, "~/" and "${VARIABLE}" expanded; nothing when it sets none or
// the value is not an absolute path.
std::optional<std::string> npmrcPrefix(std::string_view contents, std::string_view home,
                                       const EnvironmentVariables& environment);

}  // namespace CodexToolLookup

}  // namespace kelvo
