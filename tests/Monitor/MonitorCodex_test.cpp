// Identifying the Codex conversation through Codex's copy-link shortcut and the clipboard, and
// what becomes of the user's clipboard on every way out.

#include "KelvoCore/Support/Digest.h"
#include "MonitorFixture.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
namespace f = platform::eventFlags;

constexpr const char* threadID = "0199a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* otherThread = "0199ffff-0000-7000-8000-000000000001";

class MonitorCodex : public MonitorFixture {
 public:
  void SetUp() override {
    codex = std::make_unique<FakeCodexApp>(desktop);
    makeMonitor();
    prepareCodexCapture(threadID);
    codex->activate();
    startMonitoring();
    desktop.pasteboard().setString("the user's clipboard");
  }
  void TearDown() override { monitor.reset(); }
  // A table case starts from the state SetUp makes, with no command seen yet.
  void restartWithCodexCapture() {
    TearDown();
    SetUp();
    commands.clear();
  }

  void typeCommand() {
    codex->setText("/kelvo go");
    press();
  }
  std::optional<std::string> clipboard() { return desktop.pasteboard().string(); }
  bool detailsHave(const std::string& part) {
    return monitor->records().codexRouteDiagnostic.find(part) != std::string::npos;
  }
  void expectStopped(const std::string& description) {
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(codex->text(), "/kelvo go");
    EXPECT_EQ(monitor->status(), description);
    EXPECT_EQ(monitor->failureNotice().message(), description);
  }

  std::unique_ptr<FakeCodexApp> codex;
};

const std::string notRemoved = " The original /kelvo was not removed or sent.";
const std::string notRestored =
    " The copy result could not be safely verified, so the original clipboard was not restored. A delayed URL copy "
    "may still arrive.";

TEST_F(MonitorCodex, CodexNeverAnswersTheShortcut) {
  codex->answersCopyShortcut = false;
  typeCommand();
  settle();
  expectStopped("No fresh conversation URL copy arrived." + notRemoved + notRestored);
  EXPECT_TRUE(detailsHave("copy=1, stage=Fresh copy result check"));
  EXPECT_TRUE(detailsHave("own_marker_events=2"));
  EXPECT_TRUE(detailsHave("clipboard_changed=false, restore_write_succeeded=false, unclaimed_copy=true"));
  EXPECT_EQ(clipboard(), "the user's clipboard");
}

// The link that answers the shortcut a little after the wait still does not keep the user's
// clipboard; the notice said it was not restored, the diagnostics say when it was.
TEST_F(MonitorCodex, ALinkJustAfterTheWaitIsPutBack) {
  codex->copyDelay = 1300ms;
  typeCommand();
  settle(1200ms);
  expectStopped("No fresh conversation URL copy arrived." + notRemoved + notRestored);
  EXPECT_EQ(clipboard(), "the user's clipboard");
  settle();
  EXPECT_EQ(clipboard(), "the user's clipboard");
  EXPECT_TRUE(monitor->records().codexRouteDiagnostic.ends_with("\nDelayed URL copy: Original clipboard restored"))
      << monitor->records().codexRouteDiagnostic;
}

TEST_F(MonitorCodex, UserCopiesOrdinaryTextDuringTheWait) {
  codex->answersCopyShortcut = false;
  typeCommand();
  settle(10ms);
  desktop.pasteboard().setString("something the user copied");
  settle();
  expectStopped(
      "Couldn't verify a fresh local conversation URL. Other hosts and URLs with extra parameters are unsupported." +
      notRemoved + notRestored);
  EXPECT_EQ(clipboard(), "something the user copied");
}

// Once a copy of the capture is on the clipboard, every way out gives the user's clipboard back
// while it still holds what the capture put there.
TEST_F(MonitorCodex, EveryWayOutAfterTheFirstCopyRestoresTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(MonitorCodex&)> arrange;
    std::function<void(MonitorCodex&)> duringSecondWait;
    std::string message;
  } cases[] = {
      {"second link names another thread",
       [](MonitorCodex& t) {
         t.codex->copiedLink = [&t] {
           return std::string("codex://threads/") + (t.codex->copyCount() == 1 ? threadID : otherThread);
         };
       },
       nullptr, "The two copies returned different conversations." + notRemoved},
      {"second copy never comes",
       [](MonitorCodex& t) {
         t.codex->copiedLink = [&t] {
           t.codex->answersCopyShortcut = false;
           return std::string("codex://threads/") + threadID;
         };
       },
       nullptr, "No fresh conversation URL copy arrived." + notRemoved},
      {"a key pressed while waiting",
       [](MonitorCodex& t) {
         t.codex->copiedLink = [&t] {
           t.codex->copyDelay = 400ms;
           return std::string("codex://threads/") + threadID;
         };
       },
       [](MonitorCodex& t) { t.press(0); },
       "The original input state became unverifiable during copying." + notRemoved},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithCodexCapture();
    c.arrange(*this);
    typeCommand();
    // The second shortcut has been posted.
    ASSERT_TRUE(executor.runUntil([&] { return monitor->records().observedCopyMarkerEvents == 4; }, 2s));
    if (c.duringSecondWait) c.duringSecondWait(*this);
    settle();
    expectStopped(c.message);
    EXPECT_TRUE(detailsHave("copy=2"));
    EXPECT_TRUE(detailsHave("restore_write_succeeded=true"));
    EXPECT_EQ(clipboard(), "the user's clipboard");
  }
}

TEST_F(MonitorCodex, KeyPressDuringTheWaitNamesTheGenerationChange) {
  codex->copyDelay = 400ms;
  typeCommand();
  settle(50ms);
  press(0);
  settle();
  EXPECT_NE(monitor->records().codexRouteDiagnostic.find("State check: Input event generation changed; expected="),
            std::string::npos)
      << monitor->records().codexRouteDiagnostic;
}

TEST_F(MonitorCodex, ResolutionFailureRestoresTheClipboard) {
  codex->threadID = otherThread;  // no transcript for it on disk
  typeCommand();
  settle();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(monitor->status().starts_with("The conversation URL was captured. ")) << monitor->status();
  EXPECT_TRUE(detailsHave("stage=ID and transcript verification"));
  EXPECT_TRUE(detailsHave("restore_write_succeeded=true"));
  EXPECT_EQ(clipboard(), "the user's clipboard");
  EXPECT_EQ(codex->text(), "/kelvo go");
}

TEST_F(MonitorCodex, AnotherProgramsCopyBeforeRestorationIsLeftAlone) {
  executor.holdBackground(true);
  typeCommand();
  ASSERT_TRUE(executor.runUntil([&] { return executor.pendingBackground() > 0; }, 3s));
  desktop.pasteboard().setString("copied by another program");
  executor.holdBackground(false);
  settle();
  expectStopped("The clipboard changed in another operation. Stopped." + notRemoved);
  EXPECT_EQ(clipboard(), "copied by another program");
  EXPECT_TRUE(detailsHave("clipboard_changed=true, restore_write_succeeded=false, unclaimed_copy=false"));
}

// A newer command's run takes the clipboard only once the earlier run has settled it; one that
// cannot wait that long stops before touching it.
TEST_F(MonitorCodex, ANewRunWaitsForTheEarlierRunsClipboard) {
  executor.holdBackground(true);
  typeCommand();
  ASSERT_TRUE(executor.runUntil([&] { return executor.pendingBackground() > 0; }, 3s));
  ASSERT_NE(clipboard(), "the user's clipboard") << "the earlier run's link is on it";
  press(0);
  codex->setText("/kelvo other");
  press();
  settle(3500ms);
  EXPECT_EQ(monitor->status(), "An earlier /kelvo is still restoring the clipboard. Stopped." + notRemoved);
  EXPECT_TRUE(detailsHave("copy=0, stage=Preparation"));
  EXPECT_EQ(codex->copyCount(), 2) << "the newer run posted nothing";
  executor.holdBackground(false);
  settle();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(codex->text(), "/kelvo other");
  EXPECT_EQ(clipboard(), "the user's clipboard");
}

TEST_F(MonitorCodex, ARestoreThatCannotBeWrittenSaysSo) {
  codex->copiedLink = [this] {
    if (codex->copyCount() == 2) {
      // The clipboard refuses writes from now on (its own copy has been written).
      executor.post([this] { desktop.setPasteboardRefusesWrites(true); });
    }
    return std::string("codex://threads/") + threadID;
  };
  typeCommand();
  settle();
  desktop.setPasteboardRefusesWrites(false);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(monitor->status(), "Couldn't safely restore the clipboard." + notRemoved);
  EXPECT_EQ(codex->text(), "/kelvo go");
}

TEST_F(MonitorCodex, ASecondCommandRetiresTheRunWhichStillRestores) {
  FakeClaudeApp claude(desktop);
  claude.showChat();
  executor.advance(4500ms);  // Claude gets prepared in the background
  codex->activate();
  codex->copyDelay = 300ms;
  typeCommand();
  ASSERT_TRUE(executor.runUntil([&] { return codex->copyCount() == 2; }, 2s));
  // The user turns to Claude and sends a command there while the Codex run waits.
  claude.activate();
  claude.setText("/kelvo from claude");
  press();
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].agent, Agent::claude);
  EXPECT_EQ(clipboard(), "the user's clipboard");
  EXPECT_EQ(codex->text(), "/kelvo go");
}

// The same command pressed again while it is being captured: at any moment of the run the text is
// handed over once, the user's clipboard comes back, and no diagnostic claims a restore that did
// not happen. The swallowed press changes nothing in the editor, so the capture goes on.
TEST_F(MonitorCodex, TheSameCommandPressedAgainNeverLosesTextOrClipboard) {
  struct Case {
    const char* name;
    std::chrono::milliseconds writeDelay;
    std::function<bool(MonitorCodex&)> moment;
  } cases[] = {
      {"after the first copy is posted", 0ms,
       [](MonitorCodex& t) { return t.monitor->records().observedCopyMarkerEvents == 2; }},
      {"after the first link arrived", 0ms, [](MonitorCodex& t) { return t.codex->copyCount() == 1; }},
      {"after the second copy is posted", 0ms,
       [](MonitorCodex& t) { return t.monitor->records().observedCopyMarkerEvents == 4; }},
      {"while the conversation resolves", 0ms, [](MonitorCodex& t) { return t.executor.pendingBackground() > 0; }},
      // The editor updates late: the empty write has been made, the editor still shows the text.
      {"after a late write, 40 ms", 40ms,
       [](MonitorCodex& t) { return t.monitor->records().commandRemovalDiagnostics.starts_with("Write AX="); }},
      {"after a late write, 80 ms", 80ms,
       [](MonitorCodex& t) { return t.monitor->records().commandRemovalDiagnostics.starts_with("Write AX="); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithCodexCapture();
    codex->setWriteDelay(c.writeDelay);
    executor.holdBackground(c.name == std::string("while the conversation resolves"));
    typeCommand();
    ASSERT_TRUE(executor.runUntil([&] { return c.moment(*this); }, 3s));
    ASSERT_EQ(codex->text(), "/kelvo go");
    press();
    executor.holdBackground(false);
    settle();
    EXPECT_EQ(codex->returnsReceived(), 0) << "both Returns were taken";
    EXPECT_EQ(clipboard(), "the user's clipboard");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].instruction, "go");
    EXPECT_EQ(codex->text(), "");
    EXPECT_FALSE(monitor->failureNotice().isShown());
  }
}

TEST_F(MonitorCodex, CustomBindingIsPostedWithItsModifiers) {
  home.write("codex-home/keybindings.json", R"([{"command":"copyDeeplink","key":"cmd+alt+ctrl+shift+l"}])");
  monitor->refreshCodexKeybindingDisplay();
  EXPECT_TRUE(monitor->codexCaptureReady());
  codex->copyShortcut = CodexCopyShortcut{37, true, true, true, true};
  typeCommand();
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(codex->copyCount(), 2);
}

TEST_F(MonitorCodex, ShortcutChangedBetweenTheCopies) {
  codex->copiedLink = [this] {
    home.write("codex-home/keybindings.json", R"([{"command":"copyDeeplink","key":"cmd+alt+shift+l"}])");
    return std::string("codex://threads/") + threadID;
  };
  typeCommand();
  settle();
  expectStopped("The conversation URL copy shortcut changed. Stopped." + notRemoved);
  EXPECT_EQ(clipboard(), "the user's clipboard");
}

TEST_F(MonitorCodex, DisabledCopyShortcutStopsBeforeAnythingIsPosted) {
  home.write("codex-home/keybindings.json", R"([{"command":"copyDeeplink","key":null}])");
  typeCommand();
  settle();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(codex->copyCount(), 0);
  EXPECT_TRUE(detailsHave("copy=0, stage=Preparation"));
  EXPECT_TRUE(detailsHave("clipboard_changed=Not retrieved"));
}

TEST_F(MonitorCodex, LinksInDifferentLetterCaseMatch) {
  codex->copiedLink = [this] {
    std::string id = threadID;
    if (codex->copyCount() == 2) {
      for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return "codex://threads/" + id;
  };
  typeCommand();
  settle();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].sourceCommandRemoved);
}

TEST_F(MonitorCodex, EditorLosingFocusDuringIdentificationStops) {
  codex->copiedLink = [this] {
    if (codex->copyCount() == 2) codex->focus(nullptr);
    return std::string("codex://threads/") + threadID;
  };
  typeCommand();
  settle();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(codex->text(), "/kelvo go");
  EXPECT_EQ(clipboard(), "the user's clipboard");
  ASSERT_TRUE(monitor->failureNotice().isShown());
}

}}  // namespace
}  // namespace kelvo::test
