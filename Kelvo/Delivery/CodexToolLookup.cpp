/*
 * Builds an ordered list of files that could be the tool, then probes them in that order and stops
 * at the first one this process may execute. The search asks small helpers for environment values,
 * configuration files and version folders, and it starts no process. A helper that has no answer
 * returns an empty value, which is dropped as not absolute, so a missing home or variable shortens
 * the list instead of failing. The order in which places are added is therefore the priority among
 * several installations.
 */
#include "Kelvo/Delivery/CodexToolLookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// Links are followed, so a link to a regular file counts. The type is checked first because the
// execute bit of a folder means that it may be entered, and a folder named "codex" would otherwise
// pass.
bool isExecutableFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// An unset variable and one set to nothing look the same to the callers, which take an empty
// answer as the sign to try their next source.
std::string variable(const EnvironmentVariables& environment, std::string_view name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A small configuration file whole; empty when it cannot be read. An npmrc is a few lines: one
// larger than this is not read.
std::string smallFile(const std::string& path) {
  std::error_code error;
  // A file of exactly 65,536 bytes is still read. When the size cannot be told, file_size returns
  // the largest value of its type, which fails the limit as well.
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > 64 * 1024 || error) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::vector<std::string> pathEntries(const EnvironmentVariables& environment) {
  std::vector<std::string> entries;
  const std::string value = variable(environment, "PATH");
  std::size_t start = 0;
  // The bound includes the end of the text so that the piece after the last colon is handled too.
  // "/a::bin:/b" gives "/a" and "/b": the empty and the relative piece are dropped.
  while (start <= value.size()) {
    const std::size_t colon = std::min(value.find(':', start), value.size());
    std::string entry = value.substr(start, colon - start);
    if (absolute(entry)) entries.push_back(std::move(entry));
    start = colon + 1;
  }
  return entries;
}

// The version numbers of a folder named like "v22.1.0"; nothing for any other name.
std::optional<std::vector<long>> nodeVersion(const std::string& name) {
  if (name.size() < 2 || name.front() != 'v') return std::nullopt;
  std::vector<long> numbers;
  std::size_t start = 1;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string part = name.substr(start, dot - start);
    // Nine digits at most keep std::stol in range even where long has 32 bits. "v22.1.0" gives 22,
    // 1, 0, while "v22." is refused because its last part is empty.
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        part.size() > 9) {
      return std::nullopt;
    }
    numbers.push_back(std::stol(part));
    start = dot + 1;
  }
  return numbers;
}

// The bin folders of nvm's node versions, newest version first.
std::vector<std::pair<std::string, std::string>> nvmFolders(const std::string& nvmDirectory) {
  std::vector<std::pair<std::vector<long>, std::string>> versions;
  std::error_code error;
  const fs::path root = fs::path(nvmDirectory) / "versions" / "node";
  // The error code replaces exceptions: a missing folder gives no versions, and a failure midway
  // keeps the names read so far.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (const auto version = nodeVersion(name)) versions.emplace_back(*version, name);
  }
  // Numbers are compared, not text, so "v10.0.0" comes before "v9.0.0". Names with equal numbers,
  // such as "v1.0" and "v01.0", fall back to the text to keep the order fixed.
  std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::pair<std::string, std::string>> folders;
  for (const auto& [version, name] : versions) folders.emplace_back(name, (root / name / "bin").string());
  return folders;
}

// The prefixes npm takes for its global folder when nothing configures one: that of each node it
// could run with (the folder above the one node lies in, links resolved), with the global npmrc of
// that prefix consulted first.
std::vector<std::string> nodePrefixes(const std::vector<std::string>& searchPath, std::string_view home,
                                      const EnvironmentVariables& environment) {
  std::vector<std::string> prefixes;
  std::vector<std::string> folders = searchPath;
  // A node in these two folders counts even when PATH leaves them out. Naming a folder twice does
  // no harm, since equal prefixes are kept once.
  folders.push_back("/usr/local/bin");
  folders.push_back("/usr/bin");
  for (const std::string& folder : folders) {
    const std::string node = path::appending(folder, "node");
    if (!isExecutableFile(node)) continue;
    const fs::path real = path::resolvingSymlinks(node);
    // Two steps up from the real file: when /usr/local/bin/node links to /opt/node/bin/node, the
    // prefix is /opt/node, and /opt/node/etc/npmrc may then replace it.
    std::string prefix = real.parent_path().parent_path().string();
    if (const auto configured =
            CodexToolLookup::npmrcPrefix(smallFile(path::appending(prefix, "etc/npmrc")), home, environment)) {
      prefix = *configured;
    }
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  return prefixes;
}

// One pass from left to right; inserted values are not scanned again. With P set to /opt,
// "${P}/npm" becomes "/opt/npm". An unset variable leaves nothing, and "${" without a closing
// brace stays as written.
std::string expanded(std::string value, std::string_view home, const EnvironmentVariables& environment) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, 2, "${") == 0) {
      const std::size_t close = value.find('}', i + 2);
      if (close != std::string::npos) {
        std::string name = value.substr(i + 2, close - i - 2);
        // A question mark at the end of the name is dropped, so "${P?}" reads the same variable as
        // "${P}".
        if (!name.empty() && name.back() == '?') name.pop_back();
        out += variable(environment, name);
        i = close + 1;
        continue;
      }
    }
    out += value[i++];
  }
  // The tilde is looked at after the variables, so one that came from a variable's value is
  // expanded too. Without an absolute home "~/x" stays unchanged, and the caller refuses it.
  if (out == "~") return std::string(home);
  if (out.rfind("~/", 0) == 0 && absolute(home)) return path::appending(home, out.substr(2));
  return out;
}

}  // namespace

namespace CodexToolLookup {

std::optional<std::string> npmrcPrefix(std::string_view contents, std::string_view home,
                                       const EnvironmentVariables& environment) {
  std::optional<std::string> prefix;
  std::istringstream lines{std::string(contents)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed = text::trimmed(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    const std::size_t equals = trimmed.find('=');
    if (equals == std::string::npos || text::trimmed(trimmed.substr(0, equals)) != "prefix") continue;
    std::string value = text::trimmed(trimmed.substr(equals + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The last setting of a file wins, as npm reads it.
    prefix = expanded(value, home, environment);
  }
  // Only the final value is judged: "prefix=/a" followed by "prefix=b" gives nothing, not "/a".
  if (!prefix || !absolute(*prefix)) return std::nullopt;
  return prefix;
}

CodexToolSearch search(std::string_view home, const EnvironmentVariables& environment) {
  CodexToolSearch result;
  std::set<std::string> seen;
  // Repeats are recognised by the text of the path, and the first label stays: a folder already in
  // PATH is not listed again under npm. Two paths to one file through a link remain two places.
  const auto add = [&](std::string where, const std::string& folder, std::string_view file = "codex") {
    if (!absolute(folder)) return;
    std::string candidate = path::appending(folder, file);
    if (!seen.insert(candidate).second) return;
    result.places.push_back({std::move(where), std::move(candidate)});
  };
  const bool hasHome = absolute(home);
  const auto inHome = [&](std::string_view relative) {
    return hasHome ? path::appending(home, relative) : std::string();
  };

  const std::vector<std::string> searchPath = pathEntries(environment);
  for (const std::string& entry : searchPath) add("PATH", entry);

  // npm's global folder: configured, else where the node it runs with lies.
  std::vector<std::string> npmPrefixes;
  std::string configured = variable(environment, "NPM_CONFIG_PREFIX");
  if (configured.empty()) configured = variable(environment, "npm_config_prefix");
  // A value that is not absolute does not end the search for a prefix; the npmrc files are asked
  // next.
  if (absolute(configured)) {
    npmPrefixes.push_back(configured);
  } else {
    std::string userConfig = variable(environment, "NPM_CONFIG_USERCONFIG");
    if (userConfig.empty()) userConfig = variable(environment, "npm_config_userconfig");
    if (!absolute(userConfig)) userConfig = inHome(".npmrc");
    // Without a home or a configured file there is nothing to read, and the empty contents lead on
    // to the prefixes of the nodes found.
    if (const auto prefix = npmrcPrefix(userConfig.empty() ? std::string() : smallFile(userConfig), home, environment)) {
      npmPrefixes.push_back(*prefix);
    } else {
      npmPrefixes = nodePrefixes(searchPath, home, environment);
    }
  }
  for (const std::string& prefix : npmPrefixes) add("npm's global folder", path::appending(prefix, "bin"));

  add("~/.local/bin", inHome(".local/bin"));
  add("~/.npm-global/bin", inHome(".npm-global/bin"));
  std::string nvm = variable(environment, "NVM_DIR");
  if (!absolute(nvm)) nvm = inHome(".nvm");
  // An empty folder would make the version path relative and list whatever lies under the working
  // directory.
  if (!nvm.empty()) {
    for (const auto& [version, folder] : nvmFolders(nvm)) add("nvm (node " + version + ")", folder);
  }
  std::string pnpm = variable(environment, "PNPM_HOME");
  if (!absolute(pnpm)) pnpm = inHome(".local/share/pnpm");
  add("pnpm", pnpm);
  std::string volta = variable(environment, "VOLTA_HOME");
  if (!absolute(volta)) volta = inHome(".volta");
  if (!volta.empty()) add("Volta", path::appending(volta, "bin"));
  add("/usr/local/bin", "/usr/local/bin");

  // Probing starts once the list is complete, so the result names all places even when the first
  // one matches. If none does, `found` stays empty.
  for (const CodexToolPlace& place : result.places) {
    if (isExecutableFile(place.path)) {
      result.found = place.path;
      break;
    }
  }
  return result;
}

}  // namespace CodexToolLookup

}  // namespace kelvo
