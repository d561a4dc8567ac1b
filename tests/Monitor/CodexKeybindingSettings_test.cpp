/*
 * Checks which location of keybindings.json is accepted and kept, what the reader answers for the
 * things it may find there, and how both decide whether the monitor is ready for Codex. A path
 * enters through confirm() or useDefaultLocation(); a confirmed one is stored in UserDefaults,
 * where a later settings object finds it. The reader answers with bytes, with no bytes for a
 * missing file, or with unavailable. The last two must stay apart, since a confirmed location
 * without a file still leaves the monitor ready.
 */
#include "Kelvo/Monitor/CodexKeybindingSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/TemporaryFolder.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using Result = CodexKeybindingFileReader::Result;

TEST(CodexKeybindingSettings, ConfirmAcceptsOnlyAnAbsolutePathToTheFile) {
  platform::UserDefaults defaults;
  CodexKeybindingSettings settings(defaults, "/home/u", {});
  const std::string refused = "Choose an absolute path to keybindings.json. The saved location was not changed.";
  // Each path breaks one rule: not absolute, wrong letter case, an embedded NUL, another file
  // name. The NUL case gives its length, 19 characters of valid path plus the NUL and the x,
  // because without it the string would end at the NUL and become an acceptable path.
  for (const std::string& path : {std::string("relative/keybindings.json"), std::string("/a/Keybindings.json"),
                                  std::string("/a/keybindings.json\0x", 21), std::string("/a/settings.json")}) {
    SCOPED_TRACE(path);
    settings.confirm(path);
    EXPECT_EQ(settings.path(), "");
    EXPECT_EQ(settings.status(), refused);
    EXPECT_FALSE(defaults.contains("confirmedCodexKeybindingsPath"));
  }
  // The path is normalized before it is stored, so the dot segment is gone from path() and from
  // the defaults alike.
  settings.confirm("/a/./b/keybindings.json");
  EXPECT_EQ(settings.path(), "/a/b/keybindings.json");
  EXPECT_EQ(defaults.string("confirmedCodexKeybindingsPath"), "/a/b/keybindings.json");
  EXPECT_EQ(settings.status(), "Settings location confirmed. Keybindings are read again each time they are used.");

  // This object gets no confirm() call, so its path can come only from the value stored in the
  // shared defaults.
  CodexKeybindingSettings again(defaults, "/home/u", {});
  EXPECT_EQ(again.path(), "/a/b/keybindings.json");
  EXPECT_EQ(again.status(),
            "The confirmed settings location is kept. Keybindings are read again each time they are used.");
}

TEST(CodexKeybindingSettings, DefaultLocationIsInTheCodexHome) {
  platform::UserDefaults defaults;
  CodexKeybindingSettings plain(defaults, "/home/u", {});
  EXPECT_EQ(plain.defaultPath(), "/home/u/.codex/keybindings.json");
  // CODEX_HOME replaces the whole /home/u/.codex folder, so no .codex is added below /srv/codex.
  CodexKeybindingSettings custom(defaults, "/home/u", {{"CODEX_HOME", "/srv/codex"}});
  EXPECT_EQ(custom.defaultPath(), "/srv/codex/keybindings.json");
  custom.useDefaultLocation();
  EXPECT_EQ(custom.path(), "/srv/codex/keybindings.json");
}

TEST(CodexKeybindingFileReader, WhatCountsAsTheFile) {
  TemporaryFolder folder;
  CodexKeybindingFileReader reader;
  const auto read = [&](const std::string& relative) { return reader.read(folder / relative, 5.0); };

  EXPECT_EQ(read("missing/keybindings.json"), Result::unavailable());  // no such folder: not verified
  EXPECT_EQ(read("keybindings.json"), Result::bytes(std::nullopt));    // nothing at the path: no overrides
  folder.write("keybindings.json", "[]");
  EXPECT_EQ(read("keybindings.json"), Result::bytes("[]"));

  // A link whose target is missing differs from a missing file: something is at the path, so the
  // answer is unavailable and not "no overrides".
  ASSERT_EQ(::symlink((folder / "nowhere").c_str(), (folder / "dangling.json").c_str()), 0);
  EXPECT_EQ(read("dangling.json"), Result::unavailable());
  std::filesystem::create_directory(folder / "folder.json");
  EXPECT_EQ(read("folder.json"), Result::unavailable());
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the reader
  // must refuse it without hanging.
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read("fifo.json"), Result::unavailable());

  folder.write("exact.json", std::string(65'536, 'a'));
  EXPECT_EQ(read("exact.json"), Result::bytes(std::string(65'536, 'a')));
  // Up to 65,536 bytes come back unchanged. These 70,000 come back as 65,537 NUL bytes: the size
  // still shows that the limit was passed, but none of the file's content is returned.
  folder.write("large.json", std::string(70'000, 'a'));
  EXPECT_EQ(read("large.json"), Result::bytes(std::string(65'537, '\0')));
}

// A monitor made in a test reads the file in its constructor, before a test can widen the
// limits; a read thread scheduled late on a busy machine must not change the answer there.
TEST(CodexKeybindingFileReader, VirtualTimeWidensTheRealWait) {
  ManualExecutor executor;
  TemporaryFolder folder;
  folder.write("keybindings.json", "[]");
  CodexKeybindingFileReader reader;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reader.read(folder / "keybindings.json", 1e-9), Result::bytes("[]"));
}

TEST(CodexKeybindingFileReader, ExpiredDeadlineReadsNothing) {
  TemporaryFolder folder;
  folder.write("keybindings.json", "[]");
  // The deadline is taken before the call, so it has passed by the time the reader can compare it.
  // The file itself is present, which leaves time as the only cause of the refusal.
  EXPECT_EQ(CodexKeybindingFileReader::readLocalFile(folder / "keybindings.json", std::chrono::steady_clock::now()),
            Result::unavailable());
}

TEST(CodexKeybindingDisplay, UnconfirmedReadsNothingAndIsNotReady) {
  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  DesktopCommandMonitor monitor(EnvironmentVariables{{"HOME", "/nonexistent-home"}});
  EXPECT_EQ(monitor.codexKeybindingPath(), "");
  EXPECT_FALSE(monitor.codexCaptureReady());
  EXPECT_FALSE(monitor.codexJapaneseInputReady());
  EXPECT_TRUE(monitor.codexKeybindingStatus().ends_with(
      "Japanese activation supports default keys, supported copy shortcuts, and a verified plan-mode shortcut. "
      "Unconfirmed settings or other overrides stop activation."));
}

TEST(CodexKeybindingDisplay, ConfirmedLocationWithoutFileIsReady) {
  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  TemporaryFolder home;
  DesktopCommandMonitor monitor(EnvironmentVariables{{"HOME", home.path()}});
  monitor.codexKeybindingSettings().useDefaultLocation();
  // The folder must exist before the refresh. Without .codex the read would be unavailable; with
  // the folder there and no file in it, the answer is "no overrides", which counts as ready.
  std::filesystem::create_directories(home / ".codex");
  monitor.refreshCodexKeybindingDisplay();
  EXPECT_EQ(monitor.codexKeybindingPath(), home / ".codex/keybindings.json");
  EXPECT_TRUE(monitor.codexCaptureReady());
}

}}  // namespace
}  // namespace kelvo::test
