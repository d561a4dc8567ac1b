#include "KelvoCore/Support/FolderWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/TemporaryFolder.h"

using namespace kelvo;

namespace {
namespace KELVO_UNITY_ID {
namespace fs = std::filesystem;

// Every kind of change made to a file in a watched folder is told once, and so is nothing else: a
// read, and changes in a folder no longer watched.
TEST(FolderWatch, TellsEachChangeInAWatchedFolderAndNothingElse) {
  test::TemporaryFolder home;
  const std::string linked = home.write("sessions/2026/12/16/rollout.jsonl", "{}\n");
  home.write("sessions/2026/12/16/other.jsonl", "{}\n");
  const std::string day = home / "sessions/2026/12/16";
  const std::vector<std::string> folders = {home / "sessions/2026/12", day};
  files::FolderWatch watch;
  EXPECT_TRUE(watch.changed(folders)) << "nothing is known of folders watched anew";
  EXPECT_FALSE(watch.changed(folders));
  EXPECT_EQ(watch.watched(), 2u);

  const struct {
    const char* change;
    std::function<void()> make;
    bool told;
  } cases[] = {
      {"a line appended", [&] { std::ofstream(linked, std::ios::app) << "{\"more\":1}\n"; }, true},
      {"a read", [&] { (void)test::fileText(linked); }, false},
      {"a file made", [&] { home.write("sessions/2026/12/16/new.jsonl", "{}\n"); }, true},
      {"a file renamed", [&] { fs::rename(day + "/new.jsonl", day + "/renamed.jsonl"); }, true},
      {"a file removed", [&] { fs::remove(day + "/renamed.jsonl"); }, true},
      {"a time set", [&] { home.setModified("sessions/2026/12/16/other.jsonl", 1'700'000'000); }, true},
      {"permissions changed", [&] { ::chmod(linked.c_str(), 0600); }, true},
      {"a folder made in a watched one", [&] { fs::create_directories(home / "sessions/2026/12/17"); }, true},
      {"a file written in a folder not watched", [&] { home.write("sessions/2026/12/17/t.jsonl", "{}\n"); }, false},
      {"a file replaced by another",
       [&] {
         home.write("sessions/2026/12/16/next.jsonl", "{}\n{}\n");
         fs::rename(day + "/next.jsonl", linked);
       },
       true},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(watch.changed(folders), c.told) << c.change;
    EXPECT_FALSE(watch.changed(folders)) << c.change << ", asked again";
  }

  // A folder let go tells nothing more; watched again, it is unknown once.
  const std::vector<std::string> sessionsOnly = {home / "sessions/2026/12"};
  EXPECT_FALSE(watch.changed(sessionsOnly));
  std::ofstream(linked, std::ios::app) << "{}\n";
  EXPECT_FALSE(watch.changed(sessionsOnly));
  EXPECT_TRUE(watch.changed(folders));
  EXPECT_FALSE(watch.changed(folders));
}

// A folder that cannot be watched (missing, removed) leaves every answer "may have changed" until
// it can be watched again; one reached by two paths is watched while either is asked for.
TEST(FolderWatch, AFolderItCannotWatchIsNeverTakenAsUnchanged) {
  test::TemporaryFolder home;
  home.write("projects/-work/s.jsonl", "{}\n");
  const std::string project = home / "projects/-work";
  const std::string missing = home / "projects/-gone";
  files::FolderWatch watch;
  EXPECT_TRUE(watch.changed({project, missing}));
  EXPECT_TRUE(watch.changed({project, missing}));
  EXPECT_FALSE(watch.changed({project}));

  fs::remove_all(project);
  EXPECT_TRUE(watch.changed({project})) << "removed";
  EXPECT_TRUE(watch.changed({project})) << "still missing";
  home.write("projects/-work/s.jsonl", "{}\n");
  EXPECT_TRUE(watch.changed({project})) << "made again";
  EXPECT_FALSE(watch.changed({project}));

  const std::string link = home / "projects/-link";
  fs::create_directory_symlink(project, link);
  EXPECT_TRUE(watch.changed({project, link}));
  EXPECT_FALSE(watch.changed({project, link}));
  EXPECT_FALSE(watch.changed({link})) << "the folder is still watched through its other path";
  home.write("projects/-work/s.jsonl", "{}\n{}\n");
  EXPECT_TRUE(watch.changed({link}));
}

}  // namespace KELVO_UNITY_ID
}  // namespace
