/*
 * Keeps string, boolean and number settings in a map backed by one JSON file. The constructor
 * loads the file, getters read only the map, and each change rewrites the whole file through
 * save(). Saving depends on persistent_, which the constructor sets only when the file is absent
 * or was read and parsed as an object.
 */
#include "Platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cstdlib>

namespace kelvo::platform {

UserDefaults::UserDefaults(std::string filePath) : filePath_(std::move(filePath)) {
  if (filePath_.empty()) return;  // in memory
  QFile file(QString::fromStdString(filePath_));
  if (!file.exists()) {
    persistent_ = true;
    return;
  }
  // A file that cannot be opened, or below does not parse as an object, returns before persistent_
  // is set, so save() does not replace its contents.
  if (!file.open(QIODevice::ReadOnly)) return;
  QJsonParseError error{};
  QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  const QJsonObject object = document.object();
  // Nulls, arrays and nested objects match no branch and are left out of the map.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string key = it.key().toStdString();
    if (it.value().isString()) {
      values_[key] = it.value().toString().toStdString();
    } else if (it.value().isBool()) {
      values_[key] = it.value().toBool();
    } else if (it.value().isDouble()) {
      values_[key] = it.value().toDouble();
    }
  }
  persistent_ = true;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// False for a missing key and for a value that is no boolean; optionalBoolean() tells these from a
// stored false.
bool UserDefaults::boolean(const std::string& key) const { return optionalBoolean(key).value_or(false); }

std::optional<bool> UserDefaults::optionalBoolean(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

void UserDefaults::set(const std::string& key, std::string value) {
  values_[key] = std::move(value);
  save();
}

void UserDefaults::set(const std::string& key, bool value) {
  values_[key] = value;
  save();
}

void UserDefaults::set(const std::string& key, double value) {
  values_[key] = value;
  save();
}

void UserDefaults::remove(const std::string& key) {
  // erase() gives 0 for an absent key, so the file is not rewritten when nothing changed.
  if (values_.erase(key)) save();
}

std::string UserDefaults::defaultFilePath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored: "cfg" with HOME "/home/u" gives
  // "/home/u/.config/Kelvo/defaults.json", while "/cfg" gives "/cfg/Kelvo/defaults.json".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    base = QDir::homePath().toStdString() + "/.config";
  }
  return base + "/Kelvo/defaults.json";
}

void UserDefaults::save() {
  if (!persistent_) return;
  QJsonObject object;
  for (const auto& [key, value] : values_) {
    const QString k = QString::fromStdString(key);
    if (auto* s = std::get_if<std::string>(&value)) {
      object.insert(k, QString::fromStdString(*s));
    } else if (auto* b = std::get_if<bool>(&value)) {
      object.insert(k, *b);
    } else {
      object.insert(k, std::get<double>(value));
    }
  }
  const QString path = QString::fromStdString(filePath_);
  // QSaveFile does not create missing folders, so the path is made first.
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Writes to a temporary file that commit() renames over the old one, so an interrupted save
  // leaves the previous settings whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
  file.commit();
}

}  // namespace kelvo::platform
