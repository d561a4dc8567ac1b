/*
 * Exercises the recent conversations list against real files in temporary folders: what loading
 * accepts, how entries are normalized and ordered, and how recording and removing write back.
 * Loading happens in the constructor, so the tests reread a file by building a second store on the
 * same path. An unreadable file gives an empty list plus an error description, whereas a refused
 * or failed record throws and leaves the list alone. The list runs from newest to oldest, with
 * equal times ordered by path, and holds at most 20 entries.
 */
#include "KelvoCore/Transcripts/RecentConversationsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TemporaryFolder.h"

using namespace kelvo;
using kelvo::test::TemporaryFolder;

namespace { namespace KELVO_UNITY_ID {

json::Date at(double secondsSinceReference) { return json::dateFromSecondsSinceReferenceDate(secondsSinceReference); }

// Builds the JSON object of one stored entry, with claude as its source. The path is a std::string
// so that a NUL byte inside it reaches the file's text.
std::string entryText(const std::string& path, double lastUsed, const std::string& title = "T") {
  return json::Json{{"source", "claude"}, {"title", title}, {"path", path}, {"lastUsed", lastUsed}}.dump();
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not a failure.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecentConversationsStore, LoadingAcceptsOnlyASmallValidArray) {
  const std::string valid = "[" + entryText("/a.jsonl", 1) + "]";
  std::string exact = valid;
  // Pads with spaces, which JSON allows after the array, so the text stays valid and its size
  // equals maximumFileSize. One more space then tests the limit alone.
  exact.append(RecentConversationsStore::maximumFileSize - exact.size(), ' ');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::size_t entries;
    bool fails;
  } cases[] = {
      {"missing", std::nullopt, 0, false},
      {"empty array", "[]", 0, false},
      {"one entry", valid, 1, false},
      {"exactly the limit", exact, 1, false},
      {"one byte over", exact + " ", 0, true},
      {"empty file", "", 0, true},
      {"object", "{}", 0, true},
      {"not json", "[", 0, true},
      {"missing key", R"([{"source":"codex","title":"T","path":"/a"}])", 0, true},
      {"unknown agent", R"([{"source":"x","title":"T","path":"/a","lastUsed":1}])", 0, true},
      {"a date out of range drops its entry only",
       "[" + entryText("/a", 1e300) + "," + entryText("/b", -1e11) + "," + entryText("/c", 5) + "]", 1, false},
      {"a damaged entry fails the load also with a date out of range",
       R"([{"source":"x","title":"T","path":"/a","lastUsed":1e300}])", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const std::string file = folder / "Kelvo/recent-conversations.json";
    // The "missing" case writes nothing, so the store is built on a path that does not exist.
    if (c.content) folder.write("Kelvo/recent-conversations.json", *c.content);
    const RecentConversationsStore store(file);
    EXPECT_EQ(store.entries().size(), c.entries);
    if (c.fails) {
      EXPECT_EQ(store.loadErrorDescription(), "Couldn't load recent conversations. Open the conversation file again.");
      // Dereferencing content is sound because each failing case has one; a new failing case
      // without content would break this.
      EXPECT_EQ(contents(file), *c.content);  // left for the next save to replace
    } else {
      EXPECT_FALSE(store.loadErrorDescription());
    }
  }
  // A storage path below a regular file names no file either: an empty list, no error.
  TemporaryFolder folder;
  folder.write("Kelvo", "not a folder");
  const RecentConversationsStore store(folder / "Kelvo/recent-conversations.json");
  EXPECT_TRUE(store.entries().empty());
  EXPECT_FALSE(store.loadErrorDescription());
}

TEST(RecentConversationsStore, AnEntryWithAnUnrepresentableDateCannotCostTheOthers) {
  TemporaryFolder folder;
  // As nanoseconds, 9.9e9 seconds is 9.9e18, beyond the roughly 9.22e18 that a signed 64-bit count
  // can hold. That entry is dropped while its neighbour at 7 stays.
  const std::string file =
      folder.write("recent.json", "[" + entryText("/far.jsonl", 9.9e9) + "," + entryText("/kept.jsonl", 7) + "]");
  RecentConversationsStore store(file);
  EXPECT_FALSE(store.loadErrorDescription());
  // This save writes the list as loaded plus the new entry, so the dropped entry disappears from
  // the file as well.
  store.record(Agent::codex, "New", "/new.jsonl", at(8));
  const RecentConversationsStore reread(file);
  ASSERT_EQ(reread.entries().size(), 2u);
  EXPECT_EQ(reread.entries()[0].path, "/new.jsonl");
  EXPECT_EQ(reread.entries()[1].path, "/kept.jsonl");
}

TEST(RecentConversationsStore, LoadingRefusesWhatIsNotARegularFile) {
  TemporaryFolder folder;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // load that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directories(folder / "dir.json");
  for (const char* name : {"fifo.json", "dir.json"}) {
    const RecentConversationsStore store(folder / name);
    EXPECT_TRUE(store.loadErrorDescription()) << name;
  }
}

TEST(RecentConversationsStore, LoadingNormalizesWithoutRewriting) {
  TemporaryFolder folder;
  // The two spellings of /p/x.jsonl collapse into one entry and the newer, at 7, wins. The
  // relative path and the one with a NUL are dropped although their time, 9, is the newest. The
  // explicit length 6 keeps the bytes after the NUL, where a plain literal would end.
  std::string text = "[" + entryText("/p/./x.jsonl", 5, "older") + "," + entryText("/p/q/../x.jsonl", 7, "newest") +
                     "," + entryText("relative", 9) + "," + entryText(std::string("/nul\0x", 6), 9) + "," +
                     entryText("/b", 3, std::string(250, 'e')) + "," + entryText("/a", 3);
  // Starting at 10 keeps the numbers at two digits, so path order equals number order. Three
  // entries come before these, leaving 17 of the 20 places: /old/10 to /old/26.
  for (int i = 0; i < 25; ++i) text += "," + entryText("/old/" + std::to_string(10 + i), 1);
  text += "]";
  const std::string file = folder.write("recent.json", text);
  const RecentConversationsStore store(file);
  ASSERT_EQ(store.entries().size(), 20u);
  EXPECT_EQ(store.entries()[0], (RecentConversation{Agent::claude, "newest", "/p/x.jsonl", at(7)}));
  EXPECT_EQ(store.entries()[1].path, "/a");
  EXPECT_EQ(store.entries()[2].path, "/b");
  EXPECT_EQ(store.entries()[2].title, std::string(200, 'e'));
  EXPECT_EQ(store.entries()[3].path, "/old/10");
  EXPECT_EQ(store.entries()[19].path, "/old/26");
  EXPECT_EQ(contents(file), text);
}

TEST(RecentConversationsStore, RecordingPutsTheFileFirstAndSavesAtomically) {
  TemporaryFolder folder;
  const std::string file = folder / "new/folder/recent-conversations.json";
  RecentConversationsStore store(file);
  store.record(Agent::codex, " First ", "/w/a.jsonl", at(100));
  store.record(Agent::claude, "", "/w/b.jsonl", at(200));
  // Normalizes to /w/a.jsonl, so it replaces the entry titled First instead of adding a third. The
  // empty title recorded for b.jsonl falls back to the file name without its extension.
  store.record(Agent::codex, "Again", "/w/x/../a.jsonl", at(300));
  EXPECT_EQ(store.entries(), (std::vector<RecentConversation>{
                                 {Agent::codex, "Again", "/w/a.jsonl", at(300)},
                                 {Agent::claude, "b", "/w/b.jsonl", at(200)},
                             }));
  EXPECT_EQ(contents(file), R"([{"source":"codex","title":"Again","path":"\/w\/a.jsonl","lastUsed":300},)"
                            R"({"source":"claude","title":"b","path":"\/w\/b.jsonl","lastUsed":200}])");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(folder / "new/folder"), std::filesystem::directory_iterator()),
      1);  // no temporary file left behind
  EXPECT_EQ(RecentConversationsStore(file).entries(), store.entries());
  // The time has digits down to the nanosecond. Whatever precision the saved number keeps, the
  // list in memory must equal the one read back.
  store.record(Agent::codex, "Now", "/w/now.jsonl", json::Date(std::chrono::nanoseconds(1'765'432'109'123'456'789)));
  EXPECT_EQ(RecentConversationsStore(file).entries(), store.entries());

  // The ideographic space U+3000 is trimmed like ASCII blanks, which leaves the title empty. Only
  // the last extension is removed, giving c.d. The old times 50.5 and 40 put each new entry last,
  // where back() finds it.
  store.record(Agent::codex, " \u3000\t", "/w/c.d.jsonl", at(50.5));
  EXPECT_EQ(store.entries().back().title, "c.d");
  store.record(Agent::codex, std::string(250, 'x') + "\n", "/w/d.jsonl", at(40));
  EXPECT_EQ(store.entries().back().title, std::string(200, 'x'));
}

TEST(RecentConversationsStore, TheTwentyFirstFilePushesOutTheOldest) {
  TemporaryFolder folder;
  RecentConversationsStore store(folder / "recent.json");
  for (int i = 0; i < 20; ++i) {
    // Files 10 and 11 share the oldest time, 1, and the rest get 12 to 29. The new file at 5
    // therefore lands at index 18, ahead of those two, and /f/11 falls off the end.
    store.record(Agent::codex, "", "/f/" + std::to_string(10 + i), at(i < 2 ? 1 : 10 + i));
  }
  store.record(Agent::codex, "", "/f/new", at(5));
  ASSERT_EQ(store.entries().size(), 20u);
  EXPECT_EQ(store.entries().back().path, "/f/10");  // equal oldest times: the greater path goes
  EXPECT_EQ(store.entries()[18].path, "/f/new");
}

TEST(RecentConversationsStore, RefusedRecordingChangesNothing) {
  TemporaryFolder folder;
  const std::string file = folder / "recent.json";
  RecentConversationsStore store(file);
  store.record(Agent::codex, "", "/w/a.jsonl", at(1));
  const std::string saved = contents(file);
  // A URL, a relative path, an empty path and a path with an embedded NUL must all be refused
  // before the list or the file is touched.
  for (const std::string& path : {std::string("file:///w/b.jsonl"), std::string("relative.jsonl"), std::string(""),
                                  std::string("/w/nul\0b", 8)}) {
    EXPECT_THROW(store.record(Agent::codex, "T", path, at(2)), std::filesystem::filesystem_error);
  }
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(contents(file), saved);

  // A save that cannot happen (the folder is a file) leaves the list as it was.
  folder.write("blocked", "");
  RecentConversationsStore blocked(folder / "blocked/recent.json");
  EXPECT_THROW(blocked.record(Agent::codex, "T", "/w/a.jsonl", at(1)), std::filesystem::filesystem_error);
  // The entry must not stay in memory after the failed save, or the list would show something the
  // file never received.
  EXPECT_TRUE(blocked.entries().empty());
}

TEST(RecentConversationsStore, ASaveAfterALoadFailureReplacesTheFile) {
  TemporaryFolder folder;
  const std::string file = folder.write("recent.json", "not json");
  RecentConversationsStore store(file);
  ASSERT_TRUE(store.loadErrorDescription());
  // A successful save clears the load error, since the file now holds what the list holds.
  store.record(Agent::claude, "T", "/w/a.jsonl", at(1));
  EXPECT_FALSE(store.loadErrorDescription());
  EXPECT_EQ(contents(file), "[" + json::encode(json::Json(store.entries()[0])) + "]");

  // Removing a path that is not listed is a no-op, not an error.
  store.remove("/w/other");
  EXPECT_EQ(store.entries().size(), 1u);
  store.remove("/w/a.jsonl");
  EXPECT_TRUE(store.entries().empty());
  // Removing the last entry writes an empty array, which loads without error, whereas an empty
  // file would not.
  EXPECT_EQ(contents(file), "[]");
}

TEST(RecentConversationsStore, AvailabilityIsAskedAfresh) {
  TemporaryFolder folder;
  const RecentConversation file{Agent::codex, "T", folder.write("a.jsonl", "x"), {}};
  const RecentConversation dir{Agent::codex, "T", folder.path(), {}};
  const RecentConversation missing{Agent::codex, "T", folder / "missing.jsonl", {}};
  EXPECT_TRUE(file.isAvailable());
  EXPECT_FALSE(dir.isAvailable());
  EXPECT_FALSE(missing.isAvailable());
  // The same object must change its answer once the file is gone, so isAvailable may not cache an
  // earlier result. A folder never counts as available.
  std::filesystem::remove(file.path);
  EXPECT_FALSE(file.isAvailable());
  EXPECT_EQ(RecentConversation({Agent::codex, "T", "/a b", {}}).fileURL(), "file:///a%20b");
}

}}  // namespace
