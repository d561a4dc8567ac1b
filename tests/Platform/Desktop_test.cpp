/*
 * Checks an application's elements, key events and pasteboard on a simulated desktop, then repeats
 * the pasteboard steps on the Qt clipboard. The tests create a ManualExecutor before the desktop,
 * so the executor is destroyed last and can still hold work posted for a desktop that is gone. A
 * slow attribute read moves the virtual clock by itself, while sleeps, spawned tasks and posted
 * events wait until the test drives the executor. Typed keys go through the tap to the application
 * at once, which is why some checks need no turn of the clock and others do.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/HostDesktop.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Task.h"
#include "QtTestApp.h"

using namespace std::chrono_literals;

namespace kelvo::platform {
namespace { namespace KELVO_UNITY_ID {

struct PollTrace {
  std::vector<std::string> values;  // what each of the 40 polls read
  std::string finalValue;
  Duration elapsed{0};
  // Compares every field, so two runs are equal only if each poll read the same text and the clock
  // moved by the same amount.
  friend bool operator==(const PollTrace&, const PollTrace&) = default;
};

// Finds the desktop through desktop() rather than a parameter, so the simulated one must exist
// before this task runs. The handle is taken by value and lives in the coroutine across the
// sleeps.
Task<PollTrace> pollEditor(AXElement editor) {
  Accessibility& ax = desktop().accessibility();
  PollTrace trace;
  Uptime start = uptime();
  for (int i = 0; i < 40; ++i) {
    AXRead read = ax.attribute(editor, "AXValue");
    // A failed read or a value that is not text is recorded as "?", which keeps one entry per
    // poll, so index k is poll k.
    trace.values.push_back(read.ok() && read.value->asString() ? *read.value->asString() : "?");
    co_await sleep(150ms);
  }
  // This read follows the last sleep and is the 41st; its 3 ms count towards elapsed.
  AXRead last = ax.attribute(editor, "AXValue");
  trace.finalValue = last.ok() ? *last.value->asString() : "?";
  trace.elapsed = uptime() - start;
  co_return trace;
}

PollTrace runPollingScenario() {
  ManualExecutor clock;
  sim::SimDesktop sim;
  auto& app = sim.addApplication("com.example.editor", "Editor");
  auto& editor = app.element().addChild("AXWindow").addChild("AXTextArea");
  editor.set("AXValue", "waiting").setDelay(3ms);
  // The change falls into a sleep: poll 19 answers at 2910 ms and sleeps until 3060 ms, so poll 20
  // is the first to see it.
  postAfter(3s, [&editor] { editor.set("AXValue", "done"); });

  AXElement handle = editor.handle();
  // 15 ms leaves room for the 3 ms delay, so the polls do not time out.
  handle.setMessagingTimeout(0.015f);
  auto task = spawn(pollEditor(handle));
  // The hour is virtual and only bounds a task that hangs; the polls need 40 * 153 ms + 3 ms =
  // 6.123 s.
  EXPECT_TRUE(clock.runUntil([&] { return task.isDone(); }, 1h));
  return task.result();
}

TEST(Desktop, FortyPollsRunInVirtualTimeTheSameWayEveryRun) {
  PollTrace first = runPollingScenario();
  // 40 sleeps of 150 ms and 41 reads of 3 ms each, nothing more.
  EXPECT_EQ(first.elapsed, 40 * Duration(150ms) + 41 * Duration(3ms));
  EXPECT_EQ(first.finalValue, "done");
  ASSERT_EQ(first.values.size(), 40u);
  // Poll k answers at k * 153 ms + 3 ms; the first at or after 3 s is poll 20.
  EXPECT_EQ(first.values[19], "waiting");
  EXPECT_EQ(first.values[20], "done");
  EXPECT_EQ(runPollingScenario(), first);
}

TEST(Desktop, AReadSlowerThanTheMessagingTimeoutAnswersCannotCompleteAfterExactlyTheTimeout) {
  // One read: how slow the element is, which time-outs are set, and what status and virtual time
  // the read must give.
  struct Case {
    Duration delay;
    float handleTimeout;  // 0: not set on the handle
    float systemTimeout;  // 0: not set on the system-wide element
    AXStatus status;
    Duration cost;
  };
  // The handle's time-out applies first, then the system-wide one, then the default of 6 s. The
  // cost is the smaller of the delay and that time-out, and a read exactly as slow as its time-out
  // still succeeds. As a float, 0.015 lies slightly below 15 ms, so the exact 15 ms results need
  // the time-out rounded, not truncated, on conversion.
  const Case cases[] = {
      {10ms, 0.015f, 0, ax::success, 10ms},        {15ms, 0.015f, 0, ax::success, 15ms},
      {50ms, 0.015f, 0, ax::cannotComplete, 15ms}, {7s, 0, 0, ax::cannotComplete, 6s},  // the default time-out
      {2s, 0, 1.5f, ax::cannotComplete, 1500ms},  // set for everyone on the system-wide element
      {2s, 2.5f, 1.5f, ax::success, 2s},          // the handle's own time-out wins
  };
  for (const Case& c : cases) {
    // Labels a failure with the delay in seconds; both 2 s rows get the same label.
    SCOPED_TRACE(seconds(c.delay));
    ManualExecutor clock;
    // A new desktop for each row keeps a system-wide time-out from reaching the next one.
    sim::SimDesktop sim;
    Accessibility& ax = sim.accessibility();
    auto& app = sim.addApplication("com.example.slow", "Slow");
    auto& field = app.element().addChild("AXTextField");
    field.set("AXValue", "text").setDelay(c.delay);
    if (c.systemTimeout > 0) ax.setMessagingTimeout(ax.systemWideElement(), c.systemTimeout);

    AXRead children = ax.attribute(app.element().handle(), "AXChildren");
    ASSERT_TRUE(children.ok() && children.value->asElements());
    // The time-out is set on this handle and the read goes through it, as a client would do that
    // found the field by walking the tree.
    AXElement handle = children.value->asElements()->at(0);
    EXPECT_EQ(handle, field.handle());  // a different handle to the same element
    if (c.handleTimeout > 0) ax.setMessagingTimeout(handle, c.handleTimeout);

    // Taken after the children were read, so the cost covers the one read under test.
    Uptime before = clock.uptime();
    AXRead read = ax.attribute(handle, "AXValue");
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.value.has_value(), c.status == ax::success);
    EXPECT_EQ(clock.uptime() - before, c.cost);
  }
}

TEST(Desktop, TapSwallowsOneEventPassesTheNextAndIsToldWhenTheSystemDisablesIt) {
  ManualExecutor clock;
  sim::SimDesktop sim;
  auto& app = sim.addApplication("com.example.editor", "Editor");
  sim.setFrontmost(app.pid);
  std::vector<Event> received;
  app.onKey = [&](const Event& e) { received.push_back(e); };

  // The callback refers to these locals, so they are declared before the tap and outlive it.
  std::vector<EventType> seen;
  std::vector<Event> seenEvents;
  int returnPresses = 0;
  auto tap = sim.events().createTap(eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp),
                                    [&](EventType type, const Event& e) {
                                      seen.push_back(type);
                                      seenEvents.push_back(e);
                                      // The && order matters: the counter rises only for key-downs
                                      // of key 36, so key-ups and other keys do not use up the one
                                      // swallow.
                                      if (type == EventType::keyDown && e.keyCode == 36 && ++returnPresses == 1) {
                                        return TapVerdict::swallow;
                                      }
                                      return TapVerdict::pass;
                                    });
  ASSERT_TRUE(tap && tap->isEnabled());
  // The two strokes make four events: down (swallowed), up, down with command, up with command.
  // Three of them reach the application.
  sim.typeKey(36);
  sim.typeKey(36, eventFlags::command);
  ASSERT_EQ(received.size(), 3u);  // the first key-down was swallowed
  EXPECT_EQ(received[0].type, EventType::keyUp);
  EXPECT_EQ(received[1].type, EventType::keyDown);
  EXPECT_EQ(received[1].flags, eventFlags::command);

  // Our own posted event reaches the tap on a later turn, carrying its fields.
  auto copy = sim.events().makeKeyEvent(37, true);
  ASSERT_TRUE(copy);
  copy->flags = eventFlags::command | eventFlags::option;
  copy->sourceUserData = 0x4b454c564fLL;
  sim.events().postToProcess(app.pid, *copy);
  // Unlike typeKey, posting delivers nothing until the executor runs.
  EXPECT_EQ(received.size(), 3u);
  clock.runUntilIdle();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(seenEvents.back().sourceUserData, 0x4b454c564fLL);
  EXPECT_EQ(seenEvents.back().sourcePid, sim.ownPid());
  EXPECT_EQ(seenEvents.back().keyCode, 37);

  // The system disables the tap: it is told once, and keys then pass it by.
  seen.clear();
  // The notice reaches the callback although its mask asked for key-down and key-up only, so a
  // callback must check the type before it treats an event as a key.
  sim.disableTaps(EventType::tapDisabledByTimeout);
  EXPECT_EQ(seen, std::vector<EventType>{EventType::tapDisabledByTimeout});
  EXPECT_FALSE(tap->isEnabled());
  sim.typeKey(36);
  EXPECT_EQ(seen.size(), 1u);
  // The four events from before plus the down and up that went past the disabled tap.
  EXPECT_EQ(received.size(), 6u);
  tap->setEnabled(true);
  sim.typeKey(36);
  // The notice plus the down and up seen after the tap was enabled again.
  EXPECT_EQ(seen.size(), 3u);

  // Creation can be refused; a destroyed tap sees nothing; posting into a destroyed desktop is safe.
  sim.setTapCreationFails(true);
  EXPECT_EQ(sim.events().createTap(eventMaskBit(EventType::keyDown), nullptr), nullptr);
  // The returned pointer owns the tap; releasing it ends the callbacks.
  tap.reset();
  sim.typeKey(36);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Desktop, PostedEventsForADestroyedDesktopDoNothing) {
  ManualExecutor clock;
  auto sim = std::make_unique<sim::SimDesktop>();
  auto& app = sim->addApplication("com.example.editor", "Editor");
  int keys = 0;
  app.onKey = [&keys](const Event&) { ++keys; };
  sim->events().postToProcess(app.pid, *sim->events().makeKeyEvent(36, true));
  // The posted event is still queued in the executor here. The application belongs to the desktop,
  // so `app` must not be used after this line.
  sim.reset();
  clock.runUntilIdle();
  EXPECT_EQ(keys, 0);
}

// An application that quit and was started again as a new entry: opening it by its bundle
// reaches the running one, not a relaunch of the old.
TEST(Desktop, OpeningABundleReachesItsRunningInstanceNotOneThatQuit) {
  ManualExecutor clock;
  sim::SimDesktop sim;
  // Both entries have the same bundle identifier and name, so the process id is what tells them
  // apart; it is copied before the entry is terminated.
  const std::int32_t quit = sim.addApplication("com.example.editor", "Editor").pid;
  sim.terminate(quit);
  const std::int32_t running = sim.addApplication("com.example.editor", "Editor").pid;
  auto task = spawn(sim.applications().openApplication("com.example.editor", true));
  clock.runUntilIdle();
  ASSERT_TRUE(task.isDone());
  ASSERT_TRUE(task.result());
  EXPECT_EQ(task.result()->pid, running);
  EXPECT_EQ(sim.applications().frontmostApplication()->pid, running);
  EXPECT_EQ(sim.applications().runningApplications().size(), 1u);
}

// The same change-count story on the simulated pasteboard and on this machine's clipboard.
void checkChangeCounts(int otherProgramChanges, Pasteboard& board, const std::function<void()>& refuseNextWrite,
                       const std::function<void()>& otherProgramCopies) {
  // Counts are compared with this start, since a clipboard need not begin at zero.
  std::int64_t start = board.changeCount();
  ASSERT_TRUE(board.setString("first"));  // a clear and a write
  EXPECT_EQ(board.changeCount(), start + 2);
  EXPECT_EQ(board.string(), "first");

  EXPECT_EQ(board.clear(), start + 3);
  EXPECT_EQ(board.itemCount(), 0u);
  EXPECT_EQ(board.string(), std::nullopt);

  PasteboardItem link;
  ASSERT_TRUE(link.setData(pasteboardType::plainText, "codex://threads/1"));
  ASSERT_TRUE(link.setData(pasteboardType::url, "codex://threads/1"));
  // An item takes each type once; the refused second value leaves the first in place, as the url
  // check below shows.
  EXPECT_FALSE(link.setData(pasteboardType::url, "twice"));
  ASSERT_TRUE(board.write({link}));
  EXPECT_EQ(board.changeCount(), start + 4);
  EXPECT_EQ(board.itemCount(), 1u);
  EXPECT_EQ(board.url(), "codex://threads/1");
  EXPECT_EQ(board.itemData(0, pasteboardType::plainText), "codex://threads/1");

  // From here the order matters: the simulated board goes on refusing until otherProgramCopies
  // lifts it, and the host refuses because the item written above is still there.
  refuseNextWrite();
  PasteboardItem other;
  other.setData(pasteboardType::plainText, "refused");
  EXPECT_FALSE(board.write({other}));
  EXPECT_EQ(board.changeCount(), start + 4);
  // A refused write must leave the old contents as well as the count.
  EXPECT_EQ(board.string(), "codex://threads/1");

  otherProgramCopies();
  // The simulated copy is a clear and a write, ending at start + 6; the host's setText is one
  // change, ending at start + 5.
  EXPECT_EQ(board.changeCount(), start + 4 + otherProgramChanges);
}

TEST(Desktop, PasteboardChangeCountRisesWithEveryClearAndWriteButNotARefusedWrite) {
  {
    SCOPED_TRACE("simulated");
    ManualExecutor clock;
    sim::SimDesktop sim;
    checkChangeCounts(
        2, sim.pasteboard(), [&] { sim.setPasteboardRefusesWrites(true); },
        [&] {
          sim.setPasteboardRefusesWrites(false);
          PasteboardItem item;
          item.setData(pasteboardType::plainText, "copied elsewhere");
          sim.pasteboard().clear();
          sim.pasteboard().write({item});
        });
  }
  {
    SCOPED_TRACE("host clipboard");
    (void)qtTestApp();
    ManualExecutor clock;
    // The clipboard belongs to the Qt application object, which therefore has to exist before this
    // desktop is used.
    host::HostDesktop machine(BundleInfo("com.kelvo.Kelvo", {}), "");
    checkChangeCounts(
        1, machine.pasteboard(), [] {},  // the clipboard holds one item: a second one is refused
        [] { QGuiApplication::clipboard()->setText("copied elsewhere"); });
    EXPECT_FALSE(machine.permissions().isAccessibilityTrusted());
    AXElement app = machine.accessibility().applicationElement(machine.ownPid());
    // Without accessibility rights a read reports a status, and a tap request, even for every
    // event type, returns null.
    EXPECT_EQ(machine.accessibility().attribute(app, "AXFocusedUIElement").status, ax::apiDisabled);
    EXPECT_EQ(machine.events().createTap(~0ull, nullptr), nullptr);
  }
}

}}  // namespace
}  // namespace kelvo::platform
