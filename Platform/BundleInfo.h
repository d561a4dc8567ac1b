#pragma once
// The application bundle's identifier and information dictionary.
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kelvo::platform {

// The application's information dictionary ("CFBundleShortVersionString", "CFBundleVersion",
// "KelvoEnableUpdates", "KelvoGitRevision", ...) and its bundle identifier.
class BundleInfo {
 public:
  using Value = std::variant<std::string, bool>;
  BundleInfo() = default;
  BundleInfo(std::string bundleID, std::map<std::string, Value> values)
      : bundleID_(std::move(bundleID)), values_(std::move(values)) {}

  const std::string& bundleIdentifier() const { return bundleID_; }
  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::string bundleID_;
  std::map<std::string, Value> values_;
};

}  // namespace kelvo::platform
