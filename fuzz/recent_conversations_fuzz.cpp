// The recent-conversations file: what loads is a normalized list (at most twenty entries, absolute
// standardized paths, one entry per path, newest first, short titles) that saves and loads again
// unchanged; a file that does not load leaves the list empty with the failure text.

#include <set>

#include "FuzzSupport.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/RecentConversationsStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string path = fuzz::scratchPath("recent-conversations.json");
  fuzz::writeFile(path, fuzz::bytes(data, size));
  const RecentConversationsStore store(path);
  const auto& entries = store.entries();
  if (store.loadErrorDescription()) {
    FUZZ_CHECK(*store.loadErrorDescription() == RecentConversationsStore::loadFailureText);
    FUZZ_CHECK(entries.empty());
    return 0;
  }
  FUZZ_CHECK(entries.size() <= RecentConversationsStore::maximumEntries);
  std::set<std::string> paths;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RecentConversation& entry = entries[i];
    FUZZ_CHECK(entry.path.starts_with('/'));
    FUZZ_CHECK(path::standardize(entry.path) == entry.path);
    FUZZ_CHECK(paths.insert(entry.path).second);
    FUZZ_CHECK(text::graphemeCount(entry.title) <= RecentConversationsStore::maximumTitleLength);
    if (i > 0) {
      const RecentConversation& before = entries[i - 1];
      FUZZ_CHECK(before.lastUsed > entry.lastUsed || (before.lastUsed == entry.lastUsed && before.path < entry.path));
    }
  }

  // The list as the store saves it reads back the same.
  const std::string saved = fuzz::scratchPath("recent-conversations-saved.json");
  fuzz::writeFile(saved, json::encode(json::Json(entries)));
  const RecentConversationsStore reloaded(saved);
  FUZZ_CHECK(!reloaded.loadErrorDescription());
  FUZZ_CHECK(reloaded.entries() == entries);
  return 0;
}
