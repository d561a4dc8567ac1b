#include "KelvoCore/Support/FolderWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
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

// A missing folder is known to be missing: told once when it goes and once when it comes (the
// folders on its way are watched for it), never at every look. One reached by two paths is
// watched while either is asked for.
TEST(FolderWatch, AMissingFolderIsToldWhenItGoesAndWhenItComes) {
  test::TemporaryFolder home;
  home.write("projects/-work/s.jsonl", "{}\n");
  const std::string project = home / "projects/-work";
  const std::string missing = home / "projects/-gone/deeper";
  files::FolderWatch watch;
  EXPECT_TRUE(watch.changed({project, missing}));
  EXPECT_FALSE(watch.changed({project, missing})) << "still missing";
  fs::create_directories(home / "projects/-gone");
  EXPECT_FALSE(watch.changed({project, missing})) << "a folder on the way, the folder still missing";
  home.write("projects/-gone/deeper/s.jsonl", "{}\n");
  EXPECT_EQ(watch.changes({project, missing}).folders, std::set<std::string>{missing}) << "made";
  EXPECT_FALSE(watch.changed({project, missing}));
  home.write("projects/-gone/deeper/s.jsonl", "{}\n{}\n");
  EXPECT_EQ(watch.changes({project, missing}).entries, std::set<std::string>{missing + "/s.jsonl"});

  fs::remove_all(project);
  EXPECT_TRUE(watch.changed({project})) << "removed";
  EXPECT_FALSE(watch.changed({project})) << "still missing";
  home.write("projects/-work/s.jsonl", "{}\n");
  EXPECT_TRUE(watch.changed({project})) << "made again";
  EXPECT_FALSE(watch.changed({project}));
  home.write("projects/-work/s.jsonl", "{}\n{}\n");
  EXPECT_TRUE(watch.changed({project})) << "written in the folder made again";

  const std::string link = home / "projects/-link";
  fs::create_directory_symlink(project, link);
  EXPECT_TRUE(watch.changed({project, link}));
  EXPECT_FALSE(watch.changed({project, link}));
  EXPECT_FALSE(watch.changed({link})) << "the folder is still watched through its other path";
  home.write("projects/-work/s.jsonl", "{}\n{}\n{}\n");
  EXPECT_TRUE(watch.changed({link}));
}

// A path that names another folder now is watched where it leads: a symbolic link on the way
// pointed at another copy, the folder renamed away and a copy put in its place, or the folder
// removed and made again while the system dropped the events (its watch's end among them). The
// change is told, every later change in the folder named now is told, and nothing of the old one.
TEST(FolderWatch, APathThatNamesAnotherFolderIsWatchedWhereItLeads) {
  std::size_t queued = 16384;
  if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
  const struct {
    const char* change;
    const char* asked;  // the folder asked for, below the home
    const char* old;    // where its files were before the change
    std::function<void(test::TemporaryFolder&)> make;
  } cases[] = {
      {"a link on the way pointed elsewhere", "codex/sessions/day", "copy-a/sessions/day",
       [](test::TemporaryFolder& home) {
         home.write("copy-b/sessions/day/t.jsonl", "{}\n");
         // As "ln -sfn" does it: a new link renamed over the old one.
         fs::create_directory_symlink(home / "copy-b", home / "codex.new");
         fs::rename(home / "codex.new", home / "codex");
       }},
      {"renamed away, a copy put in its place", "codex/sessions/day", "codex.old/sessions/day",
       [](test::TemporaryFolder& home) {
         fs::rename(home / "codex", home / "codex.old");
         home.write("codex/sessions/day/t.jsonl", "{}\n");
       }},
      {"removed and made again while events were dropped", "codex/sessions/day", "",
       [queued](test::TemporaryFolder& home) {
         // Each file made tells two events (made, closed): the queue overflows.
         for (std::size_t i = 0; i < queued / 2 + 512; ++i) {
           std::ofstream(home / ("busy/f" + std::to_string(i)));
         }
         fs::remove_all(home / "codex/sessions/day");
         home.write("codex/sessions/day/t.jsonl", "{}\n");
       }},
  };
  for (const auto& c : cases) {
    test::TemporaryFolder home;
    if (std::string_view(c.change).starts_with("a link")) {
      home.write("copy-a/sessions/day/t.jsonl", "{}\n");
      fs::create_directory_symlink(home / "copy-a", home / "codex");
    } else {
      home.write("codex/sessions/day/t.jsonl", "{}\n");
    }
    fs::create_directories(home / "busy");
    const std::vector<std::string> folders = {home / c.asked, home / "busy"};
    files::FolderWatch watch;
    EXPECT_TRUE(watch.changed(folders));
    EXPECT_FALSE(watch.changed(folders)) << c.change;

    c.make(home);
    const files::FolderWatch::Changes changes = watch.changes(folders);
    EXPECT_TRUE(changes.touchesFolder(home / c.asked)) << c.change;
    EXPECT_EQ(changes.everything, !*c.old) << c.change << ": only dropped events leave everything unknown";
    EXPECT_FALSE(watch.changed(folders)) << c.change << ", asked again";
    home.write(std::string(c.asked) + "/t.jsonl", "{}\n{}\n");
    EXPECT_TRUE(watch.changes(folders).touches(home / c.asked, home / c.asked + "/t.jsonl"))
        << c.change << ": a write in the folder named now";
    if (*c.old) {
      home.write(std::string(c.old) + "/t.jsonl", "{}\n{}\n{}\n");
      EXPECT_FALSE(watch.changed(folders)) << c.change << ": a write in the folder named before";
    }
    EXPECT_EQ(watch.watched(), 2u) << c.change;
  }
}

}  // namespace KELVO_UNITY_ID
}  // namespace
