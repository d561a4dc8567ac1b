#include "KelvoCore/Support/Path.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kelvo::path {

namespace {

// Whether `path` is its own standard form already (no empty, "." or ".." component, no slash at
// the end), as nearly every path Kelvo keeps is: it is then answered as it is, without taking it
// apart.
bool isStandardPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  for (std::size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, next - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = next + 1;
  }
  return true;
}

}  // namespace

std::string standardize(std::string_view path) {
  if (isStandardPath(path)) return std::string(path);
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, next - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

std::string resolvingSymlinks(std::string_view path) {
  // Component by component, as the file system walks a path: a ".." that follows a symbolic link
  // climbs from the link's target, not from the folder holding the link. Components that do not
  // exist are kept as written and their ".." removed lexically.
  //
  // A path that exists resolves in one call, to the same answer: the kernel walks it the same way.
  // The walk below costs a resolution per component, each going over the whole prefix again.
  if (!path.empty()) {
    char whole[PATH_MAX];
    if (::realpath(std::string(path).c_str(), whole) != nullptr) return standardize(whole);
  }
  std::string resolved = !path.empty() && path.front() == '/' ? "/" : "";
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t next = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = standardize(resolved.empty() ? std::string("..") : resolved + "/..");
      continue;
    }
    resolved = resolved.empty() ? std::string(part) : appending(resolved, part);
    char buffer[PATH_MAX];
    if (::realpath(resolved.c_str(), buffer) != nullptr) resolved = buffer;
  }
  return resolved.empty() ? standardize(path) : standardize(resolved);
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string deletingExtension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string appending(std::string_view base, std::string_view component) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  out += component;
  return out;
}

}  // namespace kelvo::path
