// Where the Codex tool is looked for: the folders its usual installers put it in, found from the
// environment and the npm configuration files, never from a shell profile.

#include "Kelvo/Delivery/CodexToolLookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TemporaryFolder.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using test::TemporaryFolder;

// Writes a one-line script and gives it mode 0755, since the search picks a tool only when its
// file can be executed. The returned path is the one the search is expected to report, so the
// tests compare it as text.
std::string executableAt(const TemporaryFolder& folder, const std::string& relative) {
  const std::string path = folder.write(relative, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Matches on the path alone, so that a place listed under the wrong label is still found and its
// label can be checked separately. The pointer leads into search.places and holds only while that
// search lives unchanged; it is null when the path isn't listed.
const CodexToolPlace* placeOf(const CodexToolSearch& search, const std::string& path) {
  const auto it = std::find_if(search.places.begin(), search.places.end(),
                               [&](const CodexToolPlace& place) { return place.path == path; });
  return it == search.places.end() ? nullptr : &*it;
}

// Each case installs the tool as one installer does, with PATH naming none of its folders (a
// desktop session that never read the shell's profile), and expects it found there.
TEST(CodexToolLookup, FindsTheToolWhereItsInstallersPutItOffThePath) {
  struct Case {
    const char* name;
    std::string tool;  // relative to the folder
    std::string where;
    // The contents may use "@" for the folder too, as its path is known only once the case runs.
    std::map<std::string, std::string> files;      // more files, relative to the folder
    std::map<std::string, std::string> variables;  // "@" stands for the folder
    std::vector<std::string> executables{};        // more executable files (a node)
  };
  // Several cases hold a decoy. NPM_CONFIG_PREFIX has to beat the /nowhere prefix of ~/.npmrc. The
  // nvm versions must be compared as numbers: sorted as text, v9.1.0 would come before v18.10.0,
  // and so would v18.9.0. The global npmrc is reached from node/bin/node on PATH, by way of
  // etc/npmrc beside its bin folder.
  const std::vector<Case> cases = {
      {"npm, prefix in ~/.npmrc", "home/.npm-packages/bin/codex", "npm's global folder",
       {{"home/.npmrc", "; mine\nfund=false\nprefix = ${HOME}/.npm-packages\n"}}, {}},
      {"npm, prefix in ~/.npmrc with ~ and quotes", "home/npm/bin/codex", "npm's global folder",
       {{"home/.npmrc", "prefix=\"~/npm\"\n"}}, {}},
      {"npm, NPM_CONFIG_PREFIX", "opt/npm/bin/codex", "npm's global folder",
       {{"home/.npmrc", "prefix=/nowhere\n"}}, {{"NPM_CONFIG_PREFIX", "@/opt/npm"}}},
      {"npm, another user config", "cfg/prefix/bin/codex", "npm's global folder",
       {{"cfg/npmrc", "prefix=@/cfg/prefix\n"}}, {{"NPM_CONFIG_USERCONFIG", "@/cfg/npmrc"}}},
      {"npm, the global npmrc of the node on PATH", "global/bin/codex", "npm's global folder",
       {{"node/etc/npmrc", "prefix=@/global\n"}}, {{"PATH", "@/node/bin"}}, {"node/bin/node"}},
      {"~/.local/bin", "home/.local/bin/codex", "~/.local/bin", {}, {}},
      {"~/.npm-global/bin", "home/.npm-global/bin/codex", "~/.npm-global/bin", {}, {}},
      {"nvm, the newest node first", "home/.nvm/versions/node/v18.10.0/bin/codex", "nvm (node v18.10.0)", {},
       {}, {"home/.nvm/versions/node/v18.9.0/bin/codex", "home/.nvm/versions/node/v9.1.0/bin/codex"}},
      {"nvm, NVM_DIR", "nvm/versions/node/v22.1.0/bin/codex", "nvm (node v22.1.0)", {}, {{"NVM_DIR", "@/nvm"}}},
      {"pnpm", "home/.local/share/pnpm/codex", "pnpm", {}, {}},
      {"pnpm, PNPM_HOME", "pnpm-home/codex", "pnpm", {}, {{"PNPM_HOME", "@/pnpm-home"}}},
      {"Volta", "home/.volta/bin/codex", "Volta", {}, {}},
      {"Volta, VOLTA_HOME", "volta/bin/codex", "Volta", {}, {{"VOLTA_HOME", "@/volta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a tool installed by an earlier case from being found in
    // this one.
    TemporaryFolder folder;
    const auto placed = [&](std::string text) {
      for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, folder.path());
      }
      return text;
    };
    const std::string tool = executableAt(folder, c.tool);
    for (const auto& [relative, contents] : c.files) folder.write(relative, placed(contents));
    for (const std::string& relative : c.executables) executableAt(folder, relative);
    // HOME and PATH get defaults first, and the case's own variables are assigned over them, so
    // the global npmrc case can replace this PATH with its node's folder.
    EnvironmentVariables environment{{"HOME", folder / "home"}, {"PATH", folder / "empty"}};
    for (const auto& [name, value] : c.variables) environment[name] = placed(value);

    const CodexToolSearch search = CodexToolLookup::search(folder / "home", environment);
    EXPECT_EQ(search.found, tool);
    const CodexToolPlace* place = placeOf(search, tool);
    // The place is dereferenced next, so a missing one has to end the test here; the cases after
    // it then don't run.
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->where, c.where);
  }
}

TEST(CodexToolLookup, TheOrderOfThePlacesDecidesAndEachIsListedOnce) {
  TemporaryFolder folder;
  const std::string onPath = executableAt(folder, "bin/codex");
  const std::string local = executableAt(folder, "home/.local/bin/codex");
  // Written without the executable mode, this file must appear among the places and yet not be
  // chosen.
  folder.write("plain/codex", "not executable");
  // Five entries should give three places: the relative one is dropped, the second bin is a
  // repeat, and plain, bin and home/.local/bin remain in that order.
  EnvironmentVariables environment{{"HOME", folder / "home"},
                                   {"PATH", "relative:" + (folder / "plain") + ":" + (folder / "bin") + ":" +
                                                (folder / "bin") + ":" + (folder / "home/.local/bin")}};
  CodexToolSearch search = CodexToolLookup::search(folder / "home", environment);
  EXPECT_EQ(search.found, onPath) << "PATH comes first";
  // Three places from PATH and the closing /usr/local/bin make at least four, which also guards
  // the indexing below.
  ASSERT_GE(search.places.size(), 4u);
  EXPECT_EQ(search.places[0], (CodexToolPlace{"PATH", folder / "plain/codex"})) << "a relative entry is never used";
  EXPECT_EQ(search.places[1], (CodexToolPlace{"PATH", onPath}));
  EXPECT_EQ(search.places[2], (CodexToolPlace{"PATH", local})) << "listed once, where it comes first";
  EXPECT_EQ(search.places.back(), (CodexToolPlace{"/usr/local/bin", "/usr/local/bin/codex"}));
  for (const char* where : {"~/.local/bin", "~/.npm-global/bin", "pnpm", "Volta"}) {
    const bool listed = std::any_of(search.places.begin(), search.places.end(),
                                    [&](const CodexToolPlace& place) { return place.where == where; });
    // The home's .local/bin is already listed under the label PATH, so its own label must be
    // missing, while the other three labels must be there even though nothing is installed in
    // their folders.
    EXPECT_EQ(listed, std::string(where) != "~/.local/bin") << where;
  }

  // Off the PATH the home's own folder is found.
  environment["PATH"] = folder / "plain";
  // PATH still leads to plain/codex, but that file can't be executed, so the search has to go on
  // to the home's folders.
  EXPECT_EQ(CodexToolLookup::search(folder / "home", environment).found, local);
}

// npmrcPrefix works on the text of a file, with the home and the variables passed in, so no file
// is needed here. The last assignment wins, and the result must be an absolute path. An unset
// variable expands to nothing, which turns "${UNSET}/x" into "/x", still absolute and so accepted,
// whereas "relative/folder" gives no prefix.
TEST(CodexToolLookup, ReadsThePrefixOfAnNpmrc) {
  const EnvironmentVariables environment{{"PREFIX_HOME", "/srv/npm"}};
  struct Case {
    const char* contents;
    std::optional<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"prefix=/opt/npm\n", "/opt/npm"},
      {"  prefix =  /opt/npm  \r\n", "/opt/npm"},
      {"prefix=/first\nprefix=/second\n", "/second"},
      {"; prefix=/commented\n# prefix=/also\n", std::nullopt},
      {"prefix-other=/x\nmyprefix=/y\n", std::nullopt},
      {"prefix=${PREFIX_HOME}/global\n", "/srv/npm/global"},
      {"prefix='~/npm'\n", "/home/me/npm"},
      {"prefix=relative/folder\n", std::nullopt},
      {"prefix=${UNSET}/x\n", "/x"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexToolLookup::npmrcPrefix(c.contents, "/home/me", environment), c.prefix) << c.contents;
  }
}

}  // namespace KELVO_UNITY_ID
}  // namespace
}  // namespace kelvo
