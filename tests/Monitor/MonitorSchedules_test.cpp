// The monitor's Codex and Claude captures under the schedule explorer: Returns pressed again, an
// edited command, a Return in Claude, a newer command that is stopped, a stop and a resume, each
// at any step of a capture that copies the Codex link, resolves it in the background, writes the
// editor empty and reads it back. After every step: no command is handed over more often than the
// user typed it, every Return either reached the app or was swallowed, and a diagnostic that says
// the clipboard was restored is true. At the end: each typed command was handed over once or is
// still in its editor, every swallowed Return came to a hand-over or a failure notice (or a newer
// command took its place), and the user's clipboard is back.

#include <sstream>

#include "MonitorFixture.h"
#include "support/ScheduleExplorer.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* threadID = "0199a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
const std::string usersClipboard = "the user's clipboard";

// What the user does, in order, each at any step once its moment has come.
enum class Do {
  codexReturn,    // Return in Codex (again only while nothing has been handed over)
  editCodex,      // types another command into the Codex editor
  claudeReturn,   // turns to Claude and sends a command there
  stoppedCodex,   // types another command in Codex and presses ⌘Return while still composing: stopped
  stoppedClaude,  // the same in Claude
  retypeFirst,    // types the first command ("go") into Codex again, after another one
  backToCodex,    // turns to Codex again
  stop,           // pauses monitoring
  resume,
};
enum class Moment { any, copyPosted, resolving, written };
struct Step {
  Do what;
  Moment when = Moment::any;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::chrono::milliseconds writeDelay{0};  // until Codex shows a write
  bool ignoresWrites = false;               // Codex never shows a write
  std::chrono::milliseconds copyDelay{30};  // until Codex puts the link on the clipboard
  bool answersCopy = true;
  std::chrono::milliseconds claudeWriteDelay{0};
};

struct CaptureWorld : MonitorDesk {
  std::unique_ptr<FakeCodexApp> codex;
  std::unique_ptr<FakeClaudeApp> claude;
  // The commands the user typed, each once.
  struct Typed {
    Agent agent;
    std::string instruction;
    bool replacedByUser = false;  // the user typed over it while the editor still showed it
  };
  std::vector<Typed> typed;
  std::vector<std::string> returnProblems;
  // Every fresh Return the user pressed, and what had come of the commands when it was pressed.
  struct Press {
    Agent agent;
    std::string text;
    bool swallowed = false;
    std::size_t handedOverBefore = 0;
    int noticesBefore = 0;
  };
  std::vector<Press> presses;
  int noticesShown = 0;
  std::string seenRoute;

  explicit CaptureWorld(const Row& row) {
    codex = std::make_unique<FakeCodexApp>(desktop);
    claude = std::make_unique<FakeClaudeApp>(desktop);
    claude->showCodeConversation(std::string(claudeSession));
    makeMonitor();
    monitor->failureNotice().setPresenter([this](const CommandFailureNotice::Content&) {
      ++noticesShown;
      return std::function<void()>([] {});
    });
    prepareCodexCapture(threadID);
    codex->activate();
    startMonitoring();
    desktop.pasteboard().setString(usersClipboard);
    codex->setWriteDelay(row.writeDelay);
    codex->setIgnoresWrites(row.ignoresWrites);
    codex->copyDelay = row.copyDelay;
    codex->answersCopyShortcut = row.answersCopy;
    claude->setWriteDelay(row.claudeWriteDelay);
    type(Agent::codex, "go");
    executor.runUntilIdle();
  }
  ~CaptureWorld() {
    monitor.reset();
    claude.reset();
    codex.reset();
  }

  void type(Agent agent, const std::string& instruction) {
    const std::string text = "/kelvo " + instruction;
    for (auto& t : typed) {
      if (t.agent == agent && editorText(agent) == "/kelvo " + t.instruction &&
          !(agent == Agent::codex && codex->writePending())) {
        t.replacedByUser = true;
      }
    }
    agent == Agent::codex ? codex->setText(text) : claude->setText(text);
    typed.push_back({agent, instruction});
  }
  std::string editorText(Agent agent) { return agent == Agent::codex ? codex->text() : claude->text(); }
  int handedOver(const Typed& t) const {
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const ReceivedCommand& c) {
      return c.agent == t.agent && c.instruction == t.instruction;
    }));
  }
  // How often the user has typed the same command so far: the first command typed again after
  // another one is a command of its own, handed over once more.
  int typings(const Typed& t) const {
    return static_cast<int>(std::count_if(typed.begin(), typed.end(), [&](const Typed& u) {
      return u.agent == t.agent && u.instruction == t.instruction;
    }));
  }
  // A Return in the app in front: it reaches the app or is swallowed, one of the two.
  void pressReturn(Agent agent, std::uint64_t flags = 0) {
    const int reachedBefore = agent == Agent::codex ? codex->returnsReceived() : claude->returnsReceived();
    const std::size_t swallowedBefore = desktop.swallowedEvents();
    Press pressed{agent, editorText(agent), false, commands.size(), noticesShown};
    press(returnKey, flags);
    const bool reached = (agent == Agent::codex ? codex->returnsReceived() : claude->returnsReceived()) > reachedBefore;
    const bool swallowed = desktop.swallowedEvents() > swallowedBefore;
    if (reached == swallowed) {
      returnProblems.push_back(reached ? "a Return reached the app and was swallowed" : "a Return went nowhere");
    }
    pressed.swallowed = swallowed;
    presses.push_back(pressed);
  }
  // A newer command pressed with ⌘Return while an input method still composes: the monitor stops
  // it and keeps the text.
  void pressWhileComposing(Agent agent, const std::string& instruction) {
    press(0);
    agent == Agent::codex ? codex->setMarkedText(true) : claude->setMarkedText(true);
    type(agent, instruction);
    pressReturn(agent, platform::eventFlags::command);
  }

  std::string describe() {
    std::ostringstream out;
    out << "codex editor: \"" << codex->text() << "\", claude editor: \"" << claude->text() << "\"\nclipboard: \""
        << desktop.pasteboard().string().value_or("(none)") << "\"\nhanded over:";
    for (const auto& c : commands) {
      out << " [" << (c.agent == Agent::codex ? "codex" : "claude") << " \"" << c.instruction << "\" removed "
          << c.sourceCommandRemoved << "]";
    }
    out << "\nnotices shown: " << noticesShown << "\nmonitoring: " << monitor->isMonitoring()
        << "\nstatus: " << monitor->status() << "\nlast attempts: " << monitor->lastCommandDiagnostics()
        << "\nremoval: " << monitor->records().commandRemovalDiagnostics
        << "\nroute: " << monitor->records().codexRouteDiagnostic;
    return out.str();
  }
};

void build(ScheduleWorld& s, const Row& row) {
  auto* w = s.own(std::make_unique<CaptureWorld>(row));
  s.executor = &w->executor;
  for (const Step step : row.steps) {
    // The moment the step waits for: the first copy-link shortcut posted, the link being resolved,
    // the editor written.
    const auto moment = [w, when = step.when] {
      switch (when) {
        case Moment::any:
          return true;
        case Moment::copyPosted:
          return w->monitor->records().observedCopyMarkerEvents >= 2;
        case Moment::resolving:
          return w->executor.pendingBackground() > 0;
        case Moment::written:
          return w->monitor->records().commandRemovalDiagnostics.starts_with("Write AX=");
      }
      return true;
    };
    switch (step.what) {
      case Do::codexReturn:
        // The user presses again only while nothing has come of the command yet.
        s.action(
            "Return in Codex", [w] { w->pressReturn(Agent::codex); },
            [w, moment] { return moment() && w->handedOver(w->typed.back()) == 0; });
        break;
      case Do::editCodex:
        s.action(
            "type another command in Codex",
            [w] {
              w->press(0);  // a key of the edit
              w->type(Agent::codex, "other");
            },
            moment);
        break;
      case Do::claudeReturn:
        s.action(
            "Return in Claude",
            [w] {
              w->claude->activate();
              w->type(Agent::claude, "from claude");
              w->pressReturn(Agent::claude);
            },
            moment);
        break;
      case Do::stoppedCodex:
        s.action(
            "a newer command in Codex, stopped while composing", [w] { w->pressWhileComposing(Agent::codex, "gone"); },
            moment);
        break;
      case Do::stoppedClaude:
        s.action(
            "a command in Claude, stopped while composing",
            [w] {
              w->claude->activate();
              w->pressWhileComposing(Agent::claude, "from claude");
            },
            moment);
        break;
      case Do::retypeFirst:
        s.action(
            "type the first command in Codex again",
            [w] {
              w->codex->activate();
              w->press(0);
              w->codex->setMarkedText(false);
              w->type(Agent::codex, "go");
            },
            [w, moment] { return moment() && w->typed.back().instruction != "go"; });
        break;
      case Do::backToCodex:
        s.action(
            "turn to Codex", [w] { w->codex->activate(); }, moment);
        break;
      case Do::stop:
        s.action(
            "stop monitoring", [w] { w->monitor->pause(); }, moment);
        break;
      case Do::resume:
        s.action(
            "resume monitoring", [w] { w->monitor->resumeMonitoring(); }, moment);
        break;
    }
  }

  s.invariant("no command handed over more often than typed", [w]() -> std::string {
    for (const auto& c : w->commands) {
      const bool known = std::any_of(w->typed.begin(), w->typed.end(), [&](const CaptureWorld::Typed& t) {
        return t.agent == c.agent && t.instruction == c.instruction;
      });
      if (!known) return "a command nobody typed was handed over: \"" + c.instruction + "\"";
    }
    for (const auto& t : w->typed) {
      if (w->handedOver(t) > w->typings(t)) {
        return "\"" + t.instruction + "\" was handed over " + std::to_string(w->handedOver(t)) + " times and typed " +
               std::to_string(w->typings(t));
      }
    }
    return "";
  });
  s.invariant("each Return reached the app or was swallowed",
              [w]() -> std::string { return w->returnProblems.empty() ? "" : w->returnProblems.front(); });
  s.invariant("no restore is claimed that did not happen", [w]() -> std::string {
    const std::string route = w->monitor->records().codexRouteDiagnostic;
    if (route == w->seenRoute) return "";
    w->seenRoute = route;
    const bool claimed = route.find("Original clipboard restored") != std::string::npos ||
                         route.find("restore_write_succeeded=true") != std::string::npos;
    if (claimed && w->desktop.pasteboard().string() != usersClipboard) {
      return "the diagnostics claim a restore, the clipboard holds \"" +
             w->desktop.pasteboard().string().value_or("(none)") + "\"";
    }
    return "";
  });
  s.atEnd("each command handed over once or still in its editor", [w]() -> std::string {
    for (const auto& t : w->typed) {
      const bool inEditor = w->editorText(t.agent) == "/kelvo " + t.instruction;
      if (w->handedOver(t) == 0 && !inEditor && !t.replacedByUser) return "\"" + t.instruction + "\" was lost";
    }
    for (const auto& c : w->commands) {
      if (c.sourceCommandRemoved && w->editorText(c.agent) == "/kelvo " + c.instruction) {
        return "\"" + c.instruction + "\" was said to be removed and is still in the editor";
      }
    }
    return "";
  });
  // A swallowed Return never reached the app, so something must come of it: its command handed
  // over, a failure notice, or a newer command Return that took its place. A command still in its
  // editor is no answer: the user pressed Return and saw nothing happen.
  s.atEnd("every swallowed Return came to a hand-over or a notice", [w]() -> std::string {
    for (std::size_t i = 0; i < w->presses.size(); ++i) {
      const auto& p = w->presses[i];
      if (!p.swallowed) continue;
      const bool handedOver = std::any_of(
          w->commands.begin() + static_cast<std::ptrdiff_t>(p.handedOverBefore), w->commands.end(),
          [&](const ReceivedCommand& c) { return c.agent == p.agent && "/kelvo " + c.instruction == p.text; });
      const bool replaced = std::any_of(
          w->presses.begin() + static_cast<std::ptrdiff_t>(i) + 1, w->presses.end(),
          [&](const CaptureWorld::Press& q) { return q.swallowed && (q.agent != p.agent || q.text != p.text); });
      if (!handedOver && w->noticesShown == p.noticesBefore && !replaced) {
        return "Return " + std::to_string(i + 1) + " on \"" + p.text +
               "\" was swallowed and came to no hand-over and no notice";
      }
    }
    return "";
  });
  s.atEnd("the user's clipboard is back", [w]() -> std::string {
    const auto now = w->desktop.pasteboard().string();
    return now == usersClipboard ? "" : "the clipboard holds \"" + now.value_or("(none)") + "\"";
  });
  // Time moves on while a capture runs, a write is on its way or the clipboard is not the user's.
  s.busyWhile([w] {
    return w->monitor->commandRemovalDescription().starts_with("Checking") || w->codex->writePending() ||
           w->desktop.pasteboard().string() != usersClipboard;
  });
  s.describeWith([w] { return w->describe(); });
}

constexpr Step R{Do::codexReturn};
constexpr Step retypeFirst{Do::retypeFirst};
constexpr Moment copyPosted = Moment::copyPosted, resolving = Moment::resolving, written = Moment::written;
const Row rows[] = {
    {"Two Returns", {R, R}},
    {"Two Returns, the second while the link resolves", {R, {Do::codexReturn, resolving}}},
    {"Two Returns, the second after a write that shows after 40 ms", {R, {Do::codexReturn, written}}, 40ms},
    {"Three Returns, the editor updates after 80 ms",
     {R, {Do::codexReturn, copyPosted}, {Do::codexReturn, written}},
     80ms},
    {"Two Returns, the editor updates after 300 ms", {R, {Do::codexReturn, written}}, 300ms},
    {"Two Returns, the editor never updates", {R, {Do::codexReturn, written}}, 0ms, true},
    {"Two Returns, the link comes after 400 ms", {R, R}, 0ms, false, 400ms},
    {"Two Returns, the link comes at the end of the wait", {R, {Do::codexReturn, copyPosted}}, 40ms, false, 980ms},
    {"Two Returns, Codex never copies the link", {R, R}, 0ms, false, 30ms, false},
    {"Another command while the identification runs", {R, {Do::editCodex, copyPosted}, R}},
    {"Another command while the first one's write is pending", {R, {Do::editCodex, written}, R}, 80ms},
    {"Another command while the editor never updates", {R, {Do::editCodex, written}, R}, 0ms, true},
    {"A Return in Claude while a Codex capture runs", {R, {Do::claudeReturn}}, 80ms},
    {"A Return in Claude after the Codex write", {R, {Do::claudeReturn, written}}, 300ms},
    {"A Return in Claude while the Codex link is late", {R, {Do::claudeReturn, copyPosted}}, 0ms, false, 400ms},
    {"A Return in Codex while a Claude capture rereads",
     {{Do::claudeReturn}, {Do::backToCodex, written}, R},
     0ms,
     false,
     30ms,
     true,
     80ms},
    {"A newer command stopped while the link resolves, then the first again",
     {R, {Do::stoppedCodex, resolving}, retypeFirst, R}},
    {"A newer command stopped after the first copy, then the first pressed twice",
     {R, {Do::stoppedCodex, copyPosted}, retypeFirst, R, R},
     0ms,
     false,
     400ms},
    {"A command in Claude stopped while the Codex link resolves, then Return in Codex",
     {R, {Do::stoppedClaude, resolving}, retypeFirst, R}},
    {"A newer command replaces the first, then the first again",
     {R, {Do::editCodex, copyPosted}, R, retypeFirst, R},
     40ms},
    {"A stop in the middle, then Return again", {R, {Do::stop}, {Do::resume}, R}, 80ms},
    {"A stop after the write, then Return again", {R, {Do::stop, written}, {Do::resume}, R}, 300ms},
};

// A dozen seeds a row keep the whole table to a few seconds under the sanitizers (each run makes
// its own desktop, home folder and monitor); KELVO_EXPLORER_SEEDS raises it for a long run.
test::ExplorerOptions explorerOptions() {
  test::ExplorerOptions options;
  options.seeds = 12;
  options.settleTime = 5s;
  options.timeLimit = 1min;
  return options;
}

class MonitorSchedules : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

TEST_P(MonitorSchedules, HoldInEveryExploredOrder) {
  const Row row = GetParam();
  const auto report = test::exploreSchedules(
      row.name, [row](ScheduleWorld& s) { build(s, row); }, explorerOptions());
  EXPECT_FALSE(report.failure) << *report.failure;
}

// Orders in which the explorer once found a command lost, a Codex link left on the clipboard or a
// Return swallowed for nothing.
TEST(MonitorScheduleRegressions, FoundOrdersHold) {
  const struct {
    const char* row;
    std::uint64_t seed;
  } found[] = {
      {"Two Returns, the link comes at the end of the wait", 8},      // the late link stayed
      {"Another command while the identification runs", 1},           // the next run kept the first one's link
      {"Another command while the first one's write is pending", 5},  // "go" removed and never handed over
      {"A Return in Claude after the Codex write", 5},                // the same from the other app
      {"A newer command stopped while the link resolves, then the first again", 4},  // swallowed for nothing
      // The same command pressed again long after its Return, while its write was being reread
      // (the link took ten seconds to resolve): a second capture handed it over once more.
      {"Two Returns, the editor never updates", 11340},
      // "go" typed again after a newer command took over from the first, whose write was being
      // reread: each typing is handed over once.
      {"A newer command replaces the first, then the first again", 2951},
  };
  for (const auto& f : found) {
    SCOPED_TRACE(f.row);
    const Row* row =
        std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return std::string_view(r.name) == f.row; });
    ASSERT_NE(row, std::end(rows));
    const auto failure =
        test::ScheduleExplorer(explorerOptions()).runSeed([row](ScheduleWorld& s) { build(s, *row); }, f.seed);
    EXPECT_FALSE(failure) << *failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorSchedules, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return test::scenarioTestName(info.param.name);
                         });

}}  // namespace
}  // namespace kelvo::test
