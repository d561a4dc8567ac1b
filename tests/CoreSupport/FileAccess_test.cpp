#include "KelvoCore/Support/FileAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/TemporaryFolder.h"

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {
std::string readAll(const std::string& path) { return files::readRegularFile(path, 1 << 24); }

TEST(FileAccess, AFileWrittenPieceByPieceHoldsThePiecesInOrder) {
  // Small pieces are gathered before they are written, large ones go straight through: the file
  // holds them in order either way.
  const std::string large(200'000, 'L');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"{", "", "\"a\":1", "}"},
      {"head,", large, ",tail"},
      {large, large.substr(0, 70'000), "x", large.substr(0, 65'535), "y"},
      std::vector<std::string>(5'000, "pair,"),
  };
  test::TemporaryFolder folder;
  const std::string path = folder / "records.json";
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::string expected;
    for (const auto& piece : cases[c]) expected += piece;
    files::writeAtomically(path, [&](const files::WriteSink& write) {
      for (const auto& piece : cases[c]) write(piece);
    });
    EXPECT_EQ(readAll(path), expected) << "case " << c;
  }
}

TEST(FileAccess, AProducerThatFailsLeavesTheOldContentAndNoTemporary) {
  test::TemporaryFolder folder;
  const std::string path = folder.write("records.json", "old");
  EXPECT_THROW(files::writeAtomically(path,
                                      [](const files::WriteSink& write) {
                                        write(std::string(100'000, 'n'));
                                        write("more");
                                        throw std::runtime_error("no more records");
                                      }),
               std::runtime_error);
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
            1);
}

// The data folder a link into a synced folder, the file in it a link relative to that: a write
// through the path replaces the file a read through it reads, never one beside a link.
TEST(FileAccess, AWriteThroughLinksReplacesTheFileAReadReads) {
  namespace fs = std::filesystem;
  test::TemporaryFolder root;
  fs::create_directories(root / "sync/Kelvo");
  fs::create_directories(root / "home/share");
  fs::create_directories(root / "home/shared");
  const std::string shared = root.write("sync/shared/workspace-notes.json", "old");
  const std::string decoy = root.write("home/shared/workspace-notes.json", "unrelated");
  fs::create_directory_symlink("../../sync/Kelvo", root / "home/share/Kelvo");
  fs::create_symlink("../shared/workspace-notes.json", root / "sync/Kelvo/workspace-notes.json");
  const std::string path = root / "home/share/Kelvo/workspace-notes.json";
  ASSERT_EQ(readAll(path), "old");
  EXPECT_EQ(files::followingLinks(path), shared);

  files::writeAtomically(path, "new");
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(readAll(shared), "new");
  EXPECT_EQ(readAll(decoy), "unrelated");
  EXPECT_TRUE(fs::is_symlink(root / "sync/Kelvo/workspace-notes.json"));

  // A conditional replacement knows the file by the stamp a read through the path gives.
  const auto replaced = files::replaceIfUnchanged(path, "newer", files::stampOf(path));
  EXPECT_TRUE(replaced.replaced);
  EXPECT_EQ(replaced.stamp, files::stampOf(path));
  EXPECT_EQ(readAll(path), "newer");
  const auto removed = files::removeIfUnchanged(path, files::stampOf(path));
  EXPECT_TRUE(removed.replaced);
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_EQ(readAll(decoy), "unrelated");

  // A dangling link is written where it points; ".." after a linked folder, and a chain of
  // links in other folders, lead where the system leads.
  files::writeAtomically(path, "again");
  EXPECT_EQ(readAll(shared), "again");
  fs::create_symlink("home/share/Kelvo/../shared", root / "hop");
  fs::create_symlink("../hop/workspace-notes.json", root / "home/chain.json");
  files::writeAtomically(root / "home/chain.json", "chained");
  EXPECT_EQ(readAll(shared), "chained");
  EXPECT_EQ(readAll(decoy), "unrelated");

  // Links in a loop fail as the system fails them, writing nothing.
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  fs::create_directory_symlink("dir-b", root / "dir-a");
  fs::create_directory_symlink("dir-a", root / "dir-b");
  for (const std::string& looped : {root / "loop-a", root / "dir-a/file"}) {
    try {
      files::writeAtomically(looped, "x");
      ADD_FAILURE() << looped;
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << looped;
    }
  }
}

// Another program's copy landing on the name (written beside it and renamed over it, as a sync
// tool or a backup put back does) at either moment of a conditional replacement or removal: just
// before the rename it is found and stays as it landed; just after, the write went through, and its
// stamp tells it apart from what the name now holds. Nothing else is left in the folder.
TEST(FileAccess, ACopyThatLandsWhileAFileIsReplacedIsNeverLost) {
  enum class Step { replace, remove };
  const struct {
    const char* name;
    Step step;
    bool existed;
    std::optional<files::ReplacementMoment> lands;
  } cases[] = {
      {"replaced, nothing lands", Step::replace, true, std::nullopt},
      {"written anew, nothing lands", Step::replace, false, std::nullopt},
      {"removed, nothing lands", Step::remove, true, std::nullopt},
      {"replaced, a copy lands before", Step::replace, true, files::ReplacementMoment::beforeReplacing},
      {"written anew, a copy lands before", Step::replace, false, files::ReplacementMoment::beforeReplacing},
      {"removed, a copy lands before", Step::remove, true, files::ReplacementMoment::beforeReplacing},
      {"replaced, a copy lands after", Step::replace, true, files::ReplacementMoment::afterReplacing},
      {"written anew, a copy lands after", Step::replace, false, files::ReplacementMoment::afterReplacing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder folder;
    const std::string path = folder / "notes.json";
    if (c.existed) folder.write("notes.json", "known");
    const files::FileStamp known = files::stampOf(path);
    const files::ReplacementProbe probe = [&](files::ReplacementMoment moment) {
      if (moment != c.lands) return;
      folder.write("copy", "the copy");
      std::filesystem::rename(folder / "copy", path);
    };
    const files::Replacement done = c.step == Step::replace ? files::replaceIfUnchanged(path, "mine", known, probe)
                                                            : files::removeIfUnchanged(path, known, probe);
    if (!c.lands) {
      EXPECT_TRUE(done.replaced);
      EXPECT_EQ(files::stampOf(path), done.stamp);
      if (c.step == Step::replace) {
        EXPECT_EQ(readAll(path), "mine");
      }
    } else {
      EXPECT_EQ(done.replaced, c.lands == files::ReplacementMoment::afterReplacing);
      EXPECT_EQ(readAll(path), "the copy");
      EXPECT_NE(files::stampOf(path), done.stamp);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
              std::filesystem::exists(path) ? 1 : 0);
  }

  // A file changed in place since it was known is not the known one either.
  test::TemporaryFolder folder;
  const std::string path = folder.write("notes.json", "known");
  const files::FileStamp known = files::stampOf(path);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_FALSE(files::replaceIfUnchanged(path, "mine", known).replaced);
  EXPECT_FALSE(files::removeIfUnchanged(path, known).replaced);
  EXPECT_EQ(readAll(path), "known");
}

// Looking at many files by their names in folders held open answers what a look at each whole
// path answers: files, links (to files, to folders, dangling, in a loop), missing names, names
// below a file, a folder that is a link, and a file changed between two looks.
TEST(FileAccess, LooksThroughOpenFoldersAnswerAsLooksAtWholePaths) {
  namespace fs = std::filesystem;
  test::TemporaryFolder folder;
  const fs::path root = folder.path();
  fs::create_directories(root / "a/b");
  folder.write("a/one.jsonl", "1");
  folder.write("a/b/two.jsonl", "22");
  fs::create_symlink("b/two.jsonl", root / "a/link.jsonl");
  fs::create_directory_symlink("b", root / "a/linked-folder");
  fs::create_symlink("gone.jsonl", root / "a/dangling.jsonl");
  fs::create_symlink("loop-2", root / "a/loop-1");
  fs::create_symlink("loop-1", root / "a/loop-2");
  const std::vector<std::string> paths = {
      root / "a/one.jsonl",           root / "a/b/two.jsonl",         root / "a/link.jsonl",
      root / "a/linked-folder",       root / "a/dangling.jsonl",      root / "a/loop-1",
      root / "a/missing.jsonl",       root / "missing/one.jsonl",     root / "a/one.jsonl/below",
      root / "a/linked-folder/two.jsonl", root / "a/b/../one.jsonl", root / "a/b/",
      root / "a/one.jsonl",           root / "a/b/two.jsonl"};
  struct Look {
    std::optional<files::FileStamp> stamp;  // none: it failed
    bool isLink = false;
  };
  const auto lookAt = [](const std::string& path, auto look) {
    Look result;
    try {
      result.stamp = look(path, result.isLink);
    } catch (const fs::filesystem_error&) {
    }
    return result;
  };
  files::FolderLooks looks;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      const Look whole = lookAt(path, [](const std::string& p, bool& isLink) { return files::stampOf(p, isLink); });
      const Look held = lookAt(path, [&](const std::string& p, bool& isLink) { return looks.stampOf(p, isLink); });
      EXPECT_EQ(held.stamp, whole.stamp) << path;
      EXPECT_EQ(held.isLink, whole.isLink) << path;
    }
    // Changed between two looks of the same holder: the second sees the change.
    const files::FileStamp before = files::stampOf(root / "a/b/two.jsonl");
    folder.write("a/b/two.jsonl", "changed " + std::to_string(round));
    bool isLink = false;
    EXPECT_NE(looks.stampOf(root / "a/link.jsonl", isLink), before);
    EXPECT_EQ(looks.stampOf(root / "a/link.jsonl", isLink), files::stampOf(root / "a/b/two.jsonl"));
  }
  EXPECT_FALSE(lookAt(root / "a/loop-1", [](const std::string& p, bool& l) { return files::stampOf(p, l); }).stamp);
  EXPECT_TRUE(lookAt(root / "a/dangling.jsonl", [](const std::string& p, bool& l) { return files::stampOf(p, l); })
                  .isLink);
}

}}  // namespace
