#pragma once
// The transcript files the user opened most recently, newest first, one entry per file, kept in
// "recent-conversations.json". The store is confined to the main thread; its file is small.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/Conversation.h"
#include "KelvoCore/Support/Json.h"

namespace kelvo {

struct RecentConversation {
  Agent source = Agent::codex;
  std::string title;  // at most 200 user-perceived characters
  std::string path;   // absolute, standardized; the entry's identity
  json::Date lastUsed{};

  const std::string& id() const { return path; }
  std::string fileURL() const;
  // A readable file (not a folder) exists at `path`; asked afresh on each call.
  bool isAvailable() const;

  bool operator==(const RecentConversation&) const = default;
};

void to_json(json::Json& j, const RecentConversation& entry);
void from_json(const json::Json& j, RecentConversation& entry);  // throws json::DecodingError

class RecentConversationsStore {
 public:
  static constexpr std::size_t maximumEntries = 20;
  static constexpr std::size_t maximumFileSize = 131'072;
  static constexpr std::size_t maximumTitleLength = 200;
  static constexpr std::string_view loadFailureText =
      "Couldn't load recent conversations. Open the conversation file again.";

  // Loads the file at `storagePath`. Never fails: a file that cannot be read leaves the list empty
  // and sets loadErrorDescription().
  explicit RecentConversationsStore(std::string storagePath);

  const std::vector<RecentConversation>& entries() const { return entries_; }
  const std::optional<std::string>& loadErrorDescription() const { return loadErrorDescription_; }
  const std::string& storagePath() const { return storagePath_; }

  // Puts the file at the front of the list and saves. `path` must be absolute and free of NUL
  // characters. A blank title becomes the file name without its extension. Throws the file
  // system's error; the list stays as it was.
  void record(Agent source, std::string_view title, std::string_view path, json::Date lastUsed);
  // Removes the entry for `id` (a path) and saves, even when nothing matched.
  void remove(std::string_view id);

  // Drops invalid entries, standardizes paths, cuts titles, orders newest first (equal times by
  // path), keeps the newest entry per path and at most maximumEntries.
  static std::vector<RecentConversation> normalized(std::vector<RecentConversation> list);

 private:
  void save(std::vector<RecentConversation> list);

  std::string storagePath_;
  std::vector<RecentConversation> entries_;
  std::optional<std::string> loadErrorDescription_;
};

}  // namespace kelvo
