#include "KelvoCore/Support/FolderWatch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "support/SmallFileSystem.h"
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

// A folder bound (or a file system mounted) on a path, as a drive that brings it: unmounted again
// when it goes.
class BoundFolder {
 public:
  BoundFolder(const std::string& from, const std::string& on) : on_(on) {
    if (::mount(from.c_str(), on.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      bound_ = true;
    } else {
      whyNot_ = std::string("this machine does not let the tests mount a folder (") + std::strerror(errno) + ")";
    }
  }
  ~BoundFolder() { unbind(); }
  void unbind() {
    if (std::exchange(bound_, false)) ::umount2(on_.c_str(), MNT_DETACH);
  }
  bool bound() const { return bound_; }
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string on_;
  bool bound_ = false;
  std::string whyNot_;
};

// A folder mounted on a watched path that was missing (a drive that brings the sessions folder),
// a file system mounted over a watched folder, and each unmounted again: no folder on the way
// tells of it, yet each is told at the next call and watched where the path leads now.
TEST(FolderWatch, AFolderMountedOnOrOverAWatchedPathIsToldAtTheNextCall) {
  test::TemporaryFolder home;
  fs::create_directories(home / "drive");
  fs::create_directories(home / "data");
  home.write("stick/sessions/t.jsonl", "{}\n");
  const std::string sessions = home / "drive/sessions";
  const std::string data = home / "data";
  const std::vector<std::string> folders = {sessions, data};
  files::FolderWatch watch;
  EXPECT_TRUE(watch.changed(folders));
  EXPECT_FALSE(watch.changed(folders));

  {
    BoundFolder drive(home / "stick", home / "drive");
    if (!drive.bound()) GTEST_SKIP() << drive.whyNot();
    auto changes = watch.changes(folders);
    EXPECT_EQ(changes.folders, std::set<std::string>{sessions});
    EXPECT_FALSE(changes.everything);
    EXPECT_FALSE(watch.changed(folders));
    std::ofstream(sessions + "/t.jsonl", std::ios::app) << "{}\n";
    EXPECT_TRUE(watch.changes(folders).touches(sessions, sessions + "/t.jsonl")) << "watched on the drive";
    EXPECT_FALSE(watch.changed(folders));
    drive.unbind();
    EXPECT_EQ(watch.changes(folders).folders, std::set<std::string>{sessions}) << "the drive gone";
    EXPECT_FALSE(watch.changed(folders));
  }

  {
    test::SmallFileSystem over(data, 64 * 1024);
    if (!over.mounted()) GTEST_SKIP() << over.whyNot();
    EXPECT_EQ(watch.changes(folders).folders, std::set<std::string>{data});
    EXPECT_FALSE(watch.changed(folders));
    home.write("data/new.json", "{}");
    EXPECT_TRUE(watch.changes(folders).touches(data, data + "/new.json")) << "watched on the mounted one";
  }
  EXPECT_EQ(watch.changes(folders).folders, std::set<std::string>{data}) << "unmounted";
  EXPECT_FALSE(watch.changed(folders));
}

// In a user namespace of its own (a child process), whose limit of watches another notification
// has used up: the folder is refused a watch and told as changed at every call; once watches are
// free it is watched at the next call, and quiet calls tell nothing again. Answers 0, the step
// that failed, or 77 where the machine gives no such namespace.
int refusedUntilWatchesAreFree(const std::string& folder, const std::string& scratch) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) return 77;
  const auto put = [](const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return !out.fail();
  };
  put("/proc/self/setgroups", "deny");
  if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
      !put("/proc/sys/user/max_inotify_watches", "32")) {
    return 77;
  }
  const int hog = ::inotify_init1(IN_CLOEXEC);
  if (hog < 0) return 1;
  std::vector<int> held;
  for (int i = 0;; ++i) {
    const std::string taken = scratch + "/" + std::to_string(i);
    fs::create_directories(taken);
    const int watch = ::inotify_add_watch(hog, taken.c_str(), IN_CREATE);
    if (watch >= 0) {
      held.push_back(watch);
      continue;
    }
    if (errno != ENOSPC || held.empty()) return 2;
    break;
  }
  files::FolderWatch watch;
  const std::vector<std::string> folders = {folder};
  if (!watch.changed(folders) || !watch.changed(folders) || !watch.changed(folders)) return 3;
  if (watch.watched() != 0) return 4;
  for (const int taken : held) ::inotify_rm_watch(hog, taken);
  watch.changed(folders);
  if (watch.watched() != 1) return 5;
  if (watch.changed(folders)) return 6;
  std::ofstream(folder + "/t.jsonl") << "{}\n";
  if (!watch.changes(folders).touches(folder, folder + "/t.jsonl")) return 7;
  if (watch.changed(folders)) return 8;
  ::close(hog);
  return 0;
}

TEST(FolderWatch, AFolderRefusedAWatchIsWatchedOnceWatchesAreFree) {
  test::TemporaryFolder home;
  fs::create_directories(home / "sessions");
  fs::create_directories(home / "scratch");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(refusedUntilWatchesAreFree(home / "sessions", home / "scratch"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "this machine gives no user namespace whose limit of watches a test may set";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see refusedUntilWatchesAreFree)";
}

}  // namespace KELVO_UNITY_ID
}  // namespace
