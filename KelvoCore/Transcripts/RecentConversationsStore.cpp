/*
 * Keeps the list of recent transcripts in memory and in a JSON file. The constructor reads the
 * file, decodes its elements and passes them through normalized(); record() and remove() build a
 * new list from the current one and hand it to save(), which writes the file before it replaces
 * entries_. When writing throws, the old list therefore stays. A failed load leaves a message that
 * the next successful save clears.
 */
#include "KelvoCore/Transcripts/RecentConversationsStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo {
namespace {

// A NUL would end the path early where it is passed on as a C string, as in isAvailable().
bool acceptablePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// An entry that is whole except for a date beyond what a time point holds (about 292 years
// either side of 1970): it is dropped like an entry without a finite date, rather than making
// the whole list unreadable (and the next save drop every other entry).
bool hasUnrepresentableDate(const json::Json& element) {
  if (!element.is_object()) return false;
  const auto it = element.find("lastUsed");
  // A missing or non-numeric date is not this case; the element goes on to the ordinary decoding.
  if (it == element.end() || !it->is_number()) return false;
  try {
    (void)json::requireDate(element, "lastUsed");
    return false;
  } catch (const json::DecodingError&) {
  }
  // Decoding again with the date set to 0 tests the other members. An exception from here reaches
  // the constructor's catch.
  json::Json rest = element;
  rest["lastUsed"] = 0;
  (void)rest.get<RecentConversation>();  // any other damage still fails the load
  return true;
}

}  // namespace

std::string RecentConversation::fileURL() const { return url::fileURL(path); }

bool RecentConversation::isAvailable() const {
  struct stat info {};
  // stat follows symbolic links, so a link to a readable file counts as available.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

void to_json(json::Json& j, const RecentConversation& entry) {
  j = json::Json::object();
  j["source"] = entry.source;
  j["title"] = entry.title;
  j["path"] = entry.path;
  j["lastUsed"] = json::encodeDate(entry.lastUsed);
}

void from_json(const json::Json& j, RecentConversation& entry) {
  json::requireObject(j, "recent conversation");
  json::requireMember(j, "source").get_to(entry.source);
  entry.title = json::requireString(j, "title");
  entry.path = json::requireString(j, "path");
  entry.lastUsed = json::requireDate(j, "lastUsed");
}

RecentConversationsStore::RecentConversationsStore(std::string storagePath) : storagePath_(std::move(storagePath)) {
  struct stat info {};
  // No file yet, as on a first start, means an empty list without an error message. Other stat
  // failures go on to the read below.
  if (::stat(storagePath_.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  try {
    const auto text = files::readRegularFile(storagePath_, maximumFileSize);
    const auto document = json::Json::parse(text);
    if (!document.is_array()) throw json::DecodingError("not an array");
    std::vector<RecentConversation> list;
    for (const auto& element : document) {
      if (!hasUnrepresentableDate(element)) list.push_back(element.get<RecentConversation>());
    }
    entries_ = normalized(std::move(list));
  } catch (const std::exception&) {
    entries_.clear();
    loadErrorDescription_ = std::string(loadFailureText);
  }
}

// The order of the steps matters. Paths are standardized before duplicates are sought, so two
// spellings of one path meet; sorting comes before that search, so the newest entry is the one
// kept; the cut to maximumEntries comes last, so duplicates take up no places. With /a at time 5,
// /b at 9 and /a at 7, the sort gives 9, 7, 5 and the /a at 5 is dropped.
std::vector<RecentConversation> RecentConversationsStore::normalized(std::vector<RecentConversation> list) {
  std::erase_if(list, [](const RecentConversation& entry) { return !acceptablePath(entry.path); });
  for (auto& entry : list) {
    entry.path = path::standardize(entry.path);
    entry.title = text::graphemePrefix(entry.title, maximumTitleLength);
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.lastUsed != b.lastUsed) return a.lastUsed > b.lastUsed;
    return a.path < b.path;
  });
  std::unordered_set<std::string> seen;
  // insert reports false in `second` for a path already seen, which marks the later, older entry
  // for removal.
  std::erase_if(list, [&](const RecentConversation& entry) { return !seen.insert(entry.path).second; });
  if (list.size() > maximumEntries) list.resize(maximumEntries);
  return list;
}

void RecentConversationsStore::record(Agent source, std::string_view title, std::string_view path,
                                      json::Date lastUsed) {
  if (!acceptablePath(path)) {
    throw std::filesystem::filesystem_error("invalid file name for a recent conversation", std::string(path),
                                            std::make_error_code(std::errc::invalid_argument));
  }
  RecentConversation entry;
  entry.source = source;
  entry.path = path::standardize(path);
  entry.title = text::trimmed(title);
  // The name comes from the standardized path: "/x/notes.jsonl" gives "notes".
  if (entry.title.empty()) entry.title = path::deletingExtension(path::lastComponent(entry.path));
  entry.title = text::graphemePrefix(entry.title, maximumTitleLength);
  // At the precision of the stored form, so the saved list reads back equal.
  entry.lastUsed = json::dateFromSecondsSinceReferenceDate(json::secondsSinceReferenceDate(lastUsed));

  std::vector<RecentConversation> list{entry};
  for (const auto& existing : entries_) {
    if (existing.path != entry.path) list.push_back(existing);
  }
  // normalized() sorts by date, so the new entry's place follows from lastUsed.
  save(normalized(std::move(list)));
}

void RecentConversationsStore::remove(std::string_view id) {
  // Taking entries out keeps the order and the limit, so the list needs no normalized() here. `id`
  // is compared as it stands and must be the standardized path.
  std::vector<RecentConversation> list;
  for (const auto& existing : entries_) {
    if (existing.path != id) list.push_back(existing);
  }
  save(std::move(list));
}

void RecentConversationsStore::save(std::vector<RecentConversation> list) {
  const std::string text = json::encode(json::Json(list));
  const std::string folder = std::filesystem::path(storagePath_).parent_path().string();
  // A storage path that is a bare file name has an empty parent, so there is no folder to create.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  files::writeAtomically(storagePath_, text);
  entries_ = std::move(list);
  loadErrorDescription_.reset();
}

}  // namespace kelvo
