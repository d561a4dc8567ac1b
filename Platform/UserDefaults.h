#pragma once
// The user's settings for Kelvo: strings, booleans and numbers by key. In memory, or kept in a
// JSON file that every change rewrites (atomically). A file that exists but cannot be read is
// never overwritten: the settings then live in memory only. Main thread only.

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kelvo::platform {

class UserDefaults {
 public:
  using Value = std::variant<std::string, bool, double>;

  UserDefaults() = default;                     // in memory
  explicit UserDefaults(std::string filePath);  // an empty path keeps them in memory

  std::optional<std::string> string(const std::string& key) const;
  // False when missing or not a boolean.
  bool boolean(const std::string& key) const;
  std::optional<bool> optionalBoolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

  void set(const std::string& key, std::string value);
  void set(const std::string& key, const char* value) { set(key, std::string(value)); }
  void set(const std::string& key, bool value);
  void set(const std::string& key, double value);
  void remove(const std::string& key);

  // The file ("<XDG config folder>/Kelvo/defaults.json"; $XDG_CONFIG_HOME, else ~/.config).
  static std::string defaultFilePath();
  const std::string& filePath() const { return filePath_; }
  bool isPersistent() const { return persistent_; }

 private:
  void save();

  std::map<std::string, Value> values_;
  std::string filePath_;
  bool persistent_ = false;
};

}  // namespace kelvo::platform
