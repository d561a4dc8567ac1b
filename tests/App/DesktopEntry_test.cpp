// The desktop entry that makes Kelvo the handler of its links: the Exec key by the desktop entry
// quoting rules, and the real xdg-open of this machine, on no desktop environment (its generic
// handler), reaching the program the entry names with the link as its one argument.

#include "DesktopEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;

TEST(DesktopEntry, ExecQuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/kelvo", "/usr/local/bin/kelvo"}, {"/opt/Kelvo-1.0/bin/kelvo", "/opt/Kelvo-1.0/bin/kelvo"},
      {"/home/a b/kelvo", "\"/home/a b/kelvo\""},       {"/x/50%/kelvo", "/x/50%%/kelvo"},
      {"/x/it's/kelvo", "\"/x/it's/kelvo\""},           {"/x/a\"b$c`d/kelvo", "\"/x/a\\\\\"b\\\\$c\\\\`d/kelvo\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},   {"/x/line\nbreak", "\"/x/line\\nbreak\""},
      {"/x/(1)~#;|&<>*?", "\"/x/(1)~#;|&<>*?\""},
  };
  for (const auto& [path, exec] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(app::desktopExecArgument(path), exec);
    EXPECT_NE(app::desktopEntryText(path).find("\nExec=" + exec + " %u\n"), std::string::npos);
  }
}

// Sets variables of this process for one test (xdg-mime, run by the installer, inherits them).
class Environment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  ~Environment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DesktopEntry, OnlyAPathNoShellWordTouchesStartsFromXdgOpen) {
  for (const char* plain : {"/usr/local/bin/kelvo", "/home/ana/src/kelvo-2.1/build/app/kelvo", "/x/Ünïcode/kelvo"}) {
    EXPECT_TRUE(app::startsFromXdgOpen(plain)) << plain;
  }
  for (const char* awkward : {"/home/ana/My projects/kelvo", "/x/$HOME/kelvo", "/x/it's/kelvo", "/x/a\\b/kelvo",
                              "/x/50%/kelvo", "/x/*/kelvo", "/x/[a]/kelvo", "/x/tab\there", "relative/kelvo", ""}) {
    EXPECT_FALSE(app::startsFromXdgOpen(awkward)) << awkward;
  }
}

TEST(DesktopEntry, TheRealXdgOpenHandsALinkToTheProgramOnNoDesktopEnvironment) {
  if (!fs::exists("/usr/bin/xdg-open") || !fs::exists("/usr/bin/xdg-mime")) {
    GTEST_SKIP() << "xdg-utils is not installed (scripts/setup.sh installs it).";
  }
  test::TemporaryFolder folder;
  // A browser that would be tried if the handler failed: it records that instead of opening.
  const std::string record = folder / "arguments.txt";
  const std::string browser = folder.write("bin/browser", "#!/bin/sh\necho browser > '" + record + "'\nexit 1\n");
  ::chmod(browser.c_str(), 0755);

  Environment environment;
  environment.set("HOME", folder / "home");
  environment.set("XDG_DATA_HOME", folder / "data");
  environment.set("XDG_CONFIG_HOME", folder / "config");
  environment.set("XDG_DATA_DIRS", folder / "system");
  environment.set("DISPLAY", ":kelvo-test");
  environment.set("BROWSER", browser);
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "XDG_SESSION_DESKTOP"}) {
    environment.set(name, std::nullopt);
  }

  // Clones in a plain folder and in folders whose paths xdg-open would split or quote wrongly; each
  // installation is from the folder of its own, and the link follows the latest.
  for (const std::string clone : {"clones/plain", "clones/My projects/$kelvo", "clones/it's a \"test\""}) {
    SCOPED_TRACE(clone);
    fs::remove(record);
    // The program the entry names: records its arguments, one a line.
    const std::string standIn = folder.write(
        clone + "/build/app/kelvo", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n");
    ::chmod(standIn.c_str(), 0755);

    const app::DesktopEntryResult installed = app::installDesktopEntry(standIn);
    ASSERT_TRUE(installed.ok) << installed.message;
    EXPECT_EQ(installed.message.find("kelvo:"), std::string::npos) << installed.message;

    const std::string link = "kelvo://handoff?source=codex&file=%2Ftmp%2Fa%20b.jsonl&instruction=Look%20again";
    platform::ChildCommand open;
    open.executable = "/usr/bin/xdg-open";
    open.arguments = {link};
    open.captureStandardError = true;
    const platform::ChildResult result = platform::runChildProcess(open);
    EXPECT_TRUE(result.succeeded()) << result.standardOutput << result.standardError;
    std::ifstream recorded(record);
    std::stringstream arguments;
    arguments << recorded.rdbuf();
    EXPECT_EQ(arguments.str(), link + "\n");
  }
}

}}  // namespace
}  // namespace kelvo
