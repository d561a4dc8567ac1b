// The workspace window at scale, on the offscreen platform: opening the message-range sheet and
// clicking a row with 10,000 messages, opening the chooser with 5,000 conversations, and showing a
// 40,000-message transcript in the panel, each against a plain build-every-row view of the same
// rows in the same run (one styled button per row, or the whole transcript as one rich-text
// document); a receipt check that changes nothing, counted in widgets made and removed; and, in the
// scale case (5,000 conversations, a 40,000-message transcript and 5,000 links at once), the
// longest stretch the window's own work holds the main thread and the peak memory it takes
// against the transcript's size, reported as counters; the same two figures for one message of
// 1 MB and of 10 MB (a pasted log) shown and scrolled through, in the draft and as the saved
// message of a pending transfer; and the longest step of 10 MB of combining marks pasted into the
// note or saved there, against a tenth of it in a plain editor.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"
#include "KelvoCore/Support/Digest.h"
#include "bench/RatioReporter.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/WorkspaceTestSupport.h"

using namespace kelvo;
using namespace kelvo::workspacetest;
using Clock = std::chrono::steady_clock;

namespace {

// Counts widgets made and removed anywhere in the application while it lives.
struct WidgetCounter : QObject {
  int changes = 0;
  WidgetCounter() { qApp->installEventFilter(this); }
  ~WidgetCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if ((event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) &&
        static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
      ++changes;
    }
    return false;
  }
};

std::vector<Line> messages(int count) {
  std::vector<Line> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    lines.push_back({i % 2 ? "assistant" : "user",
                     "Message " + std::to_string(i) +
                         ": look at the reader again, the nested quotes still break the third field when the line "
                         "ends in an escape."});
  }
  return lines;
}

// The references of `count` Codex transcripts of one message in the home, numbered from `first`.
std::vector<ConversationReference> catalogOf(const WorkspaceHome& home, int count, int first = 0) {
  std::vector<ConversationReference> catalog;
  for (int i = first; i < first + count; ++i) {
    ConversationReference r;
    r.agent = Agent::codex;
    char id[40];
    std::snprintf(id, sizeof id, "0199%04d-0000-7000-8000-%012d", i % 10000, i);
    r.sessionID = id;
    r.title = "Conversation " + std::to_string(i) + " about the transcript reader";
    r.transcriptPath = home.codexHome() + "/sessions/catalog-" + std::to_string(i) + ".jsonl";
    r.workingDirectory = "/home/user/project-" + std::to_string(i % 40);
    catalog.push_back(r);
  }
  return catalog;
}

// Writes `count` Codex transcripts of one message into the home, where the catalog's scan finds
// them; answers their references.
std::vector<ConversationReference> writeCatalog(const WorkspaceHome& home, int count, int first = 0) {
  std::vector<ConversationReference> catalog = catalogOf(home, count, first);
  for (const auto& r : catalog) {
    std::ofstream(r.transcriptPath)
        << jsonLine({{"type", "session_meta"},
                     {"payload", {{"id", r.sessionID}, {"cwd", *r.workingDirectory}, {"title", r.title}}}})
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", json::Json::array({{{"type", "input_text"}, {"text", "Hello"}}})}}}});
  }
  return catalog;
}

// Times the window's own work on the main thread: each redraw after a model change, each pass of
// the event loop and each user action, keeping the longest.
struct StallMeter {
  double longest = 0;
  std::string where;
  std::map<std::string, double> longestOf;  // by kind of step
  void note(double ms, const char* what) {
    double& ofKind = longestOf[what];
    ofKind = std::max(ofKind, ms);
    if (ms <= longest) return;
    longest = ms;
    where = what;
  }
  template <class F>
  void time(const char* what, F&& work) {
    const auto start = Clock::now();
    work();
    note(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), what);
  }
};

// This process's resident memory in megabytes, as /proc/self/status gives it: "VmRSS" now,
// "VmHWM" at its peak since the last resetPeakResident().
double residentMB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A model and its window under virtual time; background work runs when the executor is run,
// which the meter does not count (it is off the main thread in the application). The main-thread
// steps between are counted one by one.
struct Window : ModelFixture {
  std::unique_ptr<KelvoWorkspaceView> view;
  ChangeNotifier::Subscription before, after;
  Clock::time_point renderStart;
  StallMeter* meter = nullptr;
  const char* modelStep = "model step";  // how the meter names the model's steps

  Window() : ModelFixture(false) {
    test::offscreenWidgetsApp();
    make();
    before = m().subscribe([this] { renderStart = Clock::now(); });
    KelvoWorkspaceView::Operations operations;
    operations.sendRelay = [] {};
    operations.startNewRelay = [] {};
    operations.copy = [] { return true; };
    view = std::make_unique<KelvoWorkspaceView>(m(), operations);
    after = m().subscribe([this] {
      if (!meter) return;
      meter->note(std::chrono::duration<double, std::milli>(Clock::now() - renderStart).count(), "redraw");
    });
    view->resize(1100, 760);
    view->show();
    pump();
  }
  ~Window() {
    view.reset();
    pump();
  }
  void pump() {
    for (int i = 0; i < 6; ++i) {
      run();
      passes();
    }
  }
  // Runs the executor as runUntilIdle() does, timing each piece of main-thread work on its own
  // (the model's steps between its background reads, and the redraws they cause).
  void run() {
    if (!meter) {
      executor.runUntilIdle();
      return;
    }
    executor.holdBackground(true);
    while (true) {
      if (executor.readyCount() > 0) {
        meter->time(modelStep, [this] { executor.runReady(); });
      } else if (executor.dueTimers() > 0) {
        meter->time("timer", [this] { executor.runDueTimer(); });
      } else if (executor.pendingBackground() > 0) {
        executor.runBackground();
      } else {
        break;
      }
    }
    executor.holdBackground(false);
  }
  // Event-loop passes, each timed on its own: a lazily laid out list goes on a batch at a time.
  void passes(int count = 1) {
    for (int i = 0; i < count; ++i) {
      if (meter) {
        meter->time("event pass", [] { QApplication::processEvents(); });
      } else {
        QApplication::processEvents();
      }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void closeSheet() {
    if (!view->sheet()) return;
    for (auto* button : view->sheet()->findChildren<QAbstractButton*>()) {
      if (button->isVisible() && (button->text() == "Done" || button->text() == "Close")) {
        if (meter) {
          meter->time("closing a sheet", [button] { button->click(); });
        } else {
          button->click();
        }
        break;
      }
    }
    pump();
  }
  // The first row of the open sheet's list (or its first row button in a build-every-row view).
  void clickFirstRow() {
    QWidget* sheet = view->sheet();
    if (!sheet) return;
    if (auto* list = sheet->findChild<QAbstractScrollArea*>("messageRange")) {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    } else {
      for (auto* button : sheet->findChildren<QPushButton*>("messageRow")) {
        button->click();
        break;
      }
    }
  }
};

// Runs the event loop until a list has measured no row for 300 ms; answers the time its passes
// took (the window's own work, not the waits between), each pass noted in `meter`.
double settleRows(const std::function<quint64()>& measured, StallMeter& meter) {
  double work = 0;
  for (auto quietSince = Clock::now(); Clock::now() - quietSince < std::chrono::milliseconds(300);) {
    const auto before = measured();
    const auto start = Clock::now();
    QApplication::processEvents();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    work += ms;
    meter.note(ms, "event pass");
    if (measured() != before) {
      quietSince = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return work;
}

// ---- Range sheet: 10,000 messages ----

void BM_RangeSheet(benchmark::State& state) {
  Window w;
  chooseSourceCard(
      w.m(), referenceOf(w.home.writeCodex("0199aaaa-0000-7000-8000-000000000001", messages(10000)), Agent::codex));
  w.pump();
  for (auto _ : state) {
    w.view->transferCommands().actions.range();
    w.passes(2);
    w.clickFirstRow();
    w.passes(2);
    state.PauseTiming();
    w.closeSheet();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RangeSheet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The first opening of the range sheet over 40,000 messages, until its list measures no more rows:
// the window's whole work, the rows measured and the longest single step.
void BM_RangeSheetFirstOpening(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Window w;
    chooseSourceCard(
        w.m(), referenceOf(w.home.writeCodex("0199aaaa-0000-7000-8000-000000000005", messages(40000)), Agent::codex));
    w.pump();
    state.ResumeTiming();
    StallMeter meter;
    const auto start = Clock::now();
    w.view->transferCommands().actions.range();
    const double opening = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    meter.note(opening, "opening");
    auto* list = w.view->sheetList();
    const double work = opening + (list ? settleRows([&] { return list->delegate().layouts(); }, meter) : 0);
    state.SetIterationTime(work / 1000.0);
    state.counters["rows_measured"] = list ? static_cast<double>(list->delegate().layouts()) : 0;
    state.counters["longest_step_ms"] = meter.longest;
  }
}
BENCHMARK(BM_RangeSheetFirstOpening)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Today's way before the lists: one styled button per message, all made when the sheet opens and
// all made again when a click redraws it.
void BM_RangeSheetEveryRowBuilt(benchmark::State& state) {
  test::offscreenWidgetsApp();
  const auto lines = messages(10000);
  auto build = [&](QWidget& host) {
    auto* area = new QScrollArea(&host);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    for (const auto& line : lines) {
      auto* row = new QPushButton(QString::fromStdString((line.role == "assistant" ? "codex\n" : "You\n") + line.text));
      row->setObjectName("messageRow");
      row->setStyleSheet("QPushButton { text-align: left; border: none; padding: 12px; border-radius: 8px; }");
      column->addWidget(row);
    }
    area->setWidget(inner);
    area->setWidgetResizable(true);
    area->resize(740, 560);
    area->show();
    return area;
  };
  for (auto _ : state) {
    QDialog sheet;
    sheet.resize(788, 608);
    sheet.show();
    auto* area = build(sheet);
    QApplication::processEvents();
    delete area;
    build(sheet);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_RangeSheetEveryRowBuilt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- Chooser: 5,000 conversations ----

void BM_Chooser(benchmark::State& state) {
  Window w;
  writeCatalog(w.home, 5000);
  w.m().discoverConversations();
  w.pump();
  for (auto _ : state) {
    w.view->transferCommands().actions.choose(Agent::codex);
    w.passes(2);
    state.PauseTiming();
    w.m().discoverConversations();  // the scan finds nothing new
    w.pump();
    w.closeSheet();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Chooser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ChooserEveryRowBuilt(benchmark::State& state) {
  test::offscreenWidgetsApp();
  WorkspaceHome home;
  const auto catalog = writeCatalog(home, 5000);
  for (auto _ : state) {
    QDialog sheet;
    sheet.resize(748, 578);
    auto* area = new QScrollArea(&sheet);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    for (const auto& reference : catalog) {
      auto* row = new QPushButton(QString::fromStdString(reference.title + "\n" + *reference.workingDirectory));
      row->setStyleSheet("QPushButton { text-align: left; border: none; padding: 8px; border-radius: 7px; }");
      column->addWidget(row);
    }
    area->setWidget(inner);
    area->setWidgetResizable(true);
    area->resize(700, 530);
    sheet.show();
    QApplication::processEvents();
  }
}
BENCHMARK(BM_ChooserEveryRowBuilt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- Transcript in the panel: 40,000 messages ----

KelvoWorkspaceSnapshot transcriptSnapshot(int count) {
  KelvoWorkspaceSnapshot snapshot;
  snapshot.state.hasSource = true;
  snapshot.hasRange = true;
  snapshot.sourceLabel = "Codex";
  snapshot.primaryTitle = "Send to Claude";
  snapshot.endpoints = {{"claude", Agent::claude, "Claude", "New conversation", "To", true, true},
                        {"codex", Agent::codex, "Codex", "work", "From", false, false}};
  std::vector<Message> list;
  int n = 0;
  for (const auto& line : messages(count)) list.push_back({"m" + std::to_string(++n), line.role, line.text});
  snapshot.messages = std::move(list);
  return snapshot;
}

void BM_Transcript(benchmark::State& state) {
  test::offscreenWidgetsApp();
  const auto full = transcriptSnapshot(40000);
  auto empty = full;
  empty.messages = {};
  KelvoTransferPanel panel;
  panel.resize(880, 730);
  panel.show();
  QApplication::processEvents();
  for (auto _ : state) {
    panel.update(full, "", {}, {});
    QApplication::processEvents();
    state.PauseTiming();
    panel.update(empty, "", {}, {});
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Transcript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TranscriptAsOneDocument(benchmark::State& state) {
  test::offscreenWidgetsApp();
  const auto full = transcriptSnapshot(40000);
  QTextBrowser view;
  view.resize(830, 400);
  view.show();
  for (auto _ : state) {
    QString html;
    for (const auto& message : full.messages) {
      html += "<p style=\"margin-bottom:16px\"><b>" + QString(message.role == "assistant" ? "Codex" : "You") +
              "</b><br>" + QString::fromStdString(message.text).toHtmlEscaped() + "</p>";
    }
    view.setHtml(html);
    QApplication::processEvents();
    state.PauseTiming();
    view.clear();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TranscriptAsOneDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A larger or smaller window changes where every row wraps. Each iteration resizes the panel
// showing 40,000 messages and runs the event loop until no row has been measured for 300 ms; the
// time is the window's own work for the resize (the event passes, not the waits between), the
// counters the rows measured and the longest single pass.
void BM_TranscriptResized(benchmark::State& state) {
  test::offscreenWidgetsApp();
  KelvoTransferPanel panel;
  panel.resize(880, 730);
  panel.show();
  panel.update(transcriptSnapshot(40000), "", {}, {});
  auto& delegate = panel.messageList().delegate();
  const auto settle = [&](StallMeter& meter) { return settleRows([&] { return delegate.layouts(); }, meter); };
  StallMeter unused;
  settle(unused);
  StallMeter meter;
  const auto before = delegate.layouts();
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    const auto start = Clock::now();
    panel.resize(wide ? QSize(960, 800) : QSize(880, 730));
    const double resize = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    meter.note(resize, "resize");
    state.SetIterationTime((resize + settle(meter)) / 1000.0);
  }
  state.counters["rows_measured"] =
      static_cast<double>(delegate.layouts() - before) / static_cast<double>(state.iterations());
  state.counters["longest_pass_ms"] = meter.longest;
}
BENCHMARK(BM_TranscriptResized)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

// ---- A receipt check that changes nothing ----

// A pair's two conversations on disk: a Codex one of `count` messages and a Claude one of four.
std::pair<ConversationReference, ConversationReference> twoEnds(Window& w, const std::string& codexID, int count) {
  return {referenceOf(w.home.writeCodex(codexID, messages(count)), Agent::codex),
          referenceOf(w.home.writeClaude("11111111-1111-4111-8111-111111111111", messages(4)), Agent::claude)};
}

void BM_ReceiptTickWithNoChange(benchmark::State& state) {
  Window w;
  const auto [source, destination] = twoEnds(w, "0199aaaa-0000-7000-8000-000000000002", 200);
  RelayRecords records;
  records.pairs = {RelayPair("P1", source, destination)};
  restoreRelayRecords(w.home, w.m(), RelayState(records));
  openDirection(w.m(), records.pairs[0], Agent::codex);
  w.pump();
  int widgets = 0;
  for (auto _ : state) {
    WidgetCounter counter;
    w.m().checkRelayReceipts();
    w.pump();
    widgets += counter.changes;
  }
  state.counters["widgets_made_or_removed"] = widgets;
}
BENCHMARK(BM_ReceiptTickWithNoChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// ---- A sheet over 5,000 links ----

// Opening or closing a sheet turns the workspace off or on, which every link row shows, so each open
// link is labelled again. The links carry the app's own ids (UUIDs) and most of them are closed, as
// in a long-used records file.
void BM_SheetOverManyLinks(benchmark::State& state) {
  Window w;
  const auto [source, destination] = twoEnds(w, "0199aaaa-0000-7000-8000-000000000004", 20);
  RelayRecords records;
  for (int i = 0; i < 4999; ++i) {
    auto codex = source;
    auto claude = destination;
    codex.sessionID = "0199bbbb-0000-7000-8000-" + std::to_string(100000000000 + i);
    codex.transcriptPath = w.home.home() + "/codex-" + std::to_string(i) + ".jsonl";
    claude.sessionID = "22222222-2222-4222-8222-" + std::to_string(100000000000 + i);
    claude.transcriptPath = w.home.home() + "/claude-" + std::to_string(i) + ".jsonl";
    auto& pair = records.pairs.emplace_back(digest::makeUUID(), codex, claude);
    if (i < 4300) pair.archivedAt = json::Date{};
  }
  records.pairs.emplace_back(digest::makeUUID(), source, destination);
  restoreRelayRecords(w.home, w.m(), RelayState(records));
  openDirection(w.m(), records.pairs[records.pairs.size() - 1], Agent::codex);
  w.pump();
  w.passes(50);
  StallMeter meter;
  w.meter = &meter;
  for (auto _ : state) {
    meter.time("opening the range sheet", [&] { w.view->transferCommands().actions.range(); });
    w.pump();
    w.passes(20);
    w.closeSheet();
    w.passes(20);
  }
  w.meter = nullptr;
  state.counters["longest_stall_ms"] = meter.longest;
  state.SetLabel("longest: " + meter.where);
}
BENCHMARK(BM_SheetOverManyLinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- The scale case: the longest main-thread stretch of the window's own work ----

const std::string scaleSourceID = "0199aaaa-0000-7000-8000-000000000003";
const std::string scaleDestinationID = "11111111-1111-4111-8111-111111111111";

// The records an earlier run left: the 40,000-message transcript linked to a Claude conversation,
// and each of 4,999 catalog conversations linked to one of its own. Made from the files written
// by writeScaleFiles().
RelayRecords scaleRecords(const WorkspaceHome& home) {
  const auto source = referenceOf(home.codexPath(scaleSourceID), Agent::codex);
  const auto destination = referenceOf(home.claudePath(scaleDestinationID), Agent::claude);
  const auto catalog = catalogOf(home, 5000);
  RelayRecords records;
  records.pairs.emplace_back("P0", source, destination);
  for (int i = 1; i < 5000; ++i) {
    auto other = destination;
    other.sessionID = "22222222-2222-4222-8222-" + std::to_string(100000000000 + i);
    other.transcriptPath = home.home() + "/none-" + std::to_string(i) + ".jsonl";
    other.title = "Claude conversation " + std::to_string(i);
    records.pairs.emplace_back("P" + std::to_string(i), catalog[static_cast<std::size_t>(i)], other);
  }
  return records;
}

// The transcripts, the catalog and relay-state.json.
void writeScaleFiles(const WorkspaceHome& home) {
  home.writeCodex(scaleSourceID, messages(40000));
  home.writeClaude(scaleDestinationID, messages(4));
  writeCatalog(home, 5000);
  writeRelayRecords(home, RelayState(scaleRecords(home)));
}

// Writes a case's files into `home` in another run of this program (the one `flag` names, with
// `what` as its further argument), and waits for it; answers whether it succeeded. What that
// process allocates and frees leaves this one's allocator as a fresh start leaves it: a large
// block freed here would raise glibc's threshold for mapping blocks of their own for good, and
// the model's large blocks would then come from the heap and stay resident when freed. (A forked
// child would do as well, but every page of this process would then be copied on its next write,
// which the stall figure counts.)
constexpr std::string_view writeScaleFilesFlag = "--write-scale-files";
bool writeFilesApart(const WorkspaceHome& home, std::string flag, std::string what = {}) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string folder = home.folder().path();
  std::vector<char*> arguments = {self.data(), flag.data(), folder.data()};
  if (!what.empty()) arguments.push_back(what.data());
  arguments.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the records the case's files hold and opens their first pair, the meter on from there;
// answers the records as read (sharing the model's pairs), or nothing when the model read none,
// which ends the benchmark.
std::optional<RelayRecords> openFirstPair(Window& w, StallMeter& meter, benchmark::State& state) {
  w.m().restoreRelay();
  RelayRecords restored = w.m().relayState().records();
  if (restored.pairs.empty()) {
    state.SkipWithError("the model did not read the records written");
    return std::nullopt;
  }
  w.meter = &meter;
  openDirection(w.m(), restored.pairs[0], Agent::codex);
  w.pump();
  w.passes(50);
  return restored;
}

void BM_ScaleLongestStall(benchmark::State& state) {
  for (auto _ : state) {
    Window w;
    StallMeter meter;
    // The files are written by another process, so the benchmark's own big buffers are never in
    // this one; the records they hold are made again after the peak is taken, to check the
    // model's against.
    if (!writeFilesApart(w.home, std::string(writeScaleFilesFlag))) {
      state.SkipWithError("the files could not be written");
      return;
    }
    // Memory from here on is the window's and the model's own: the catalog (and its scan), the
    // records read from the file, the transcript read and shown. Freed memory is given back
    // first, so the model cannot reuse pages the window's making left behind unseen.
    malloc_trim(0);
    resetPeakResident();
    const double baseline = residentMB("VmRSS");
    const double fileBaseline = residentMB("RssFile");
    w.m().discoverConversations();
    w.pump();
    const auto restored = openFirstPair(w, meter, state);
    if (!restored) return;
    // A receipt tick, keystrokes in the note, the chooser opened, scrolled and closed, the range
    // sheet opened, scrolled and clicked, and a catalog change.
    w.modelStep = "receipt check's model step";
    for (int tick = 0; tick < 2; ++tick) {
      meter.time("receipt check", [&] { w.m().checkRelayReceipts(); });
      w.pump();
    }
    w.modelStep = "model step";
    // The polling timer's ticks: the files' stamps are taken in the background, the comparison
    // with the last check is main-thread work.
    w.m().startReceiptPolling();
    for (int tick = 0; tick < 2 && w.executor.moveToNextTimer(); ++tick) w.pump();
    for (auto* editor : w.view->findChildren<QPlainTextEdit*>("instructions")) {
      if (!editor->isVisible()) continue;
      editor->setFocus();
      for (const char key : std::string("note")) {
        meter.time("keystroke", [&] { QTest::keyClick(editor, key); });
        w.pump();
      }
    }
    // Opens a sheet, lets its list lay itself out and scrolls to its middle.
    auto openAndScroll = [&](const char* what, const std::function<void()>& open) {
      meter.time(what, open);
      w.pump();
      w.passes(50);
      if (!w.view->sheet()) return;
      for (auto* area : w.view->sheet()->findChildren<QAbstractScrollArea*>()) {
        meter.time("scrolling", [&] { area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2); });
        w.passes(2);
      }
    };
    openAndScroll("opening the chooser", [&] { w.view->transferCommands().actions.choose(Agent::codex); });
    w.closeSheet();
    openAndScroll("opening the range sheet", [&] { w.view->transferCommands().actions.range(); });
    if (w.view->sheet()) {
      meter.time("clicking a message", [&] { w.clickFirstRow(); });
      w.pump();
    }
    w.closeSheet();
    const double peak = residentMB("VmHWM") - baseline;
    // Of that, the pages of shared libraries and of this program first used meanwhile (code, and
    // tables such as ICU's): a cost paid once, whatever the transcript's size.
    const double filePages = residentMB("RssFile") - fileBaseline;
    if (*restored != scaleRecords(w.home)) {
      state.SkipWithError("the model did not read the records written");
      return;
    }
    const double transcript =
        static_cast<double>(std::filesystem::file_size(w.home.codexPath(scaleSourceID))) / (1024.0 * 1024.0);
    // A new conversation on disk changes the catalog, and with it the title of every link
    // (after the memory figure: the scan's own memory is not the window's).
    writeCatalog(w.home, 1, 5000);
    meter.time("catalog change", [&] { w.m().discoverConversations(); });
    w.pump();
    w.passes(50);
    w.meter = nullptr;
    state.counters["transcript_mb"] = transcript;
    state.counters["peak_memory_mb"] = peak;
    state.counters["memory_per_transcript"] = peak / transcript;
    state.counters["file_pages_mb"] = filePages;
    state.counters["longest_stall_ms"] = meter.longest;
    state.SetLabel("longest: " + meter.where);
  }
}
BENCHMARK(BM_ScaleLongestStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- A 100 MB Claude Code transcript of 7,233 messages shown in the panel ----

const std::string largeClaudeID = "5e0d5e0d-0000-4000-8000-00000000b16b";
constexpr int largeClaudeMessages = 7233;

// Messages of about 13 KB each (prose of a few hundred lines), nearly 100 MB in all (the most a transcript may hold).
void writeLargeClaudeFile(const WorkspaceHome& home) {
  std::vector<Line> lines;
  lines.reserve(largeClaudeMessages);
  for (int i = 0; i < largeClaudeMessages; ++i) {
    std::string text = "Message " + std::to_string(i) + ":\n";
    while (text.size() < 13'200) text += "The reader keeps the nested quotes of the third field as they stand.\n";
    lines.push_back({i % 2 ? "assistant" : "user", std::move(text)});
  }
  home.writeClaude(largeClaudeID, lines);
}

// Opens the transcript as File › Open does and lets the panel show it: the longest main-thread
// step, with the file read in the background (not counted: the application reads it off the main
// thread).
void BM_LargeClaudeTranscript(benchmark::State& state) {
  for (auto _ : state) {
    Window w;
    StallMeter meter;
    if (!writeFilesApart(w.home, "--write-large-claude")) {
      state.SkipWithError("the files could not be written");
      return;
    }
    malloc_trim(0);
    w.meter = &meter;
    meter.time("opening the transcript", [&] { w.m().load(w.home.claudePath(largeClaudeID)); });
    w.pump();
    w.passes(50);
    w.meter = nullptr;
    if (!w.m().conversation() || w.m().conversation()->messages.size() < largeClaudeMessages / 2) {
      state.SkipWithError(("the transcript is not shown: " + w.m().error().value_or(w.m().status())).c_str());
      return;
    }
    state.counters["transcript_mb"] =
        static_cast<double>(std::filesystem::file_size(w.home.claudePath(largeClaudeID))) / (1024.0 * 1024.0);
    state.counters["longest_stall_ms"] = meter.longest;
    state.counters["longest_model_step_ms"] = meter.longestOf["model step"];
    state.counters["longest_redraw_ms"] = meter.longestOf["redraw"];
    state.SetLabel("longest: " + meter.where);
  }
}
BENCHMARK(BM_LargeClaudeTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- One long message: a pasted log of 1 MB or 10 MB, in the draft and as the saved message ----

const std::string longSourceID = "0199aaaa-0000-7000-8000-000000000006";
const std::string longDestinationID = "11111111-1111-4111-8111-111111111112";

// A pasted log of about `bytes`: lines of 80 to 140 characters, with now and then one of a few
// thousand (a stack dump joined into one line).
std::string pastedLog(std::size_t bytes) {
  std::string log = "Here is the log of the failed run:\n";
  log.reserve(bytes + 4096);
  for (std::size_t line = 0; log.size() < bytes; ++line) {
    char head[96];
    std::snprintf(head, sizeof head, "2026-12-15 23:%02zu:%02zu.%03zu INFO worker-%zu request %06zu ", line / 3600 % 60,
                  line / 60 % 60, line % 1000, line % 8, line);
    log += head;
    const std::size_t words = line % 997 == 0 ? 400 : 4 + line % 9;
    for (std::size_t word = 0; word < words; ++word) log += word % 3 ? "took 12 ms " : "path=/api/v1/items?page=12 ";
    log += '\n';
  }
  return log;
}

// The long message of a case: a pasted log (kind 0); a run of flags (1), whose pairs are counted
// from the run's start; or one letter under combining marks (2), a single character of the whole
// size. The last two have no space or line break at which a piece could end.
std::string longText(std::size_t bytes, int kind) {
  if (kind == 0) return pastedLog(bytes);
  std::string text = kind == 1 ? "The flags:\n" : "One letter:\na";
  const std::string_view unit = kind == 1 ? "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA" : "\u0301";
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

// The transcript (the log as the user's message, and a reply), the destination conversation,
// and relay-state.json with the pair and, when `pending`, the log saved as its pending transfer.
RelayRecords longMessageRecords(const WorkspaceHome& home, std::size_t bytes, bool pending, int kind) {
  RelayRecords records;
  records.pairs.emplace_back("P0", referenceOf(home.codexPath(longSourceID), Agent::codex),
                             referenceOf(home.claudePath(longDestinationID), Agent::claude));
  if (pending) {
    RelayTransfer saved;
    saved.id = "T0";
    saved.pairID = "P0";
    saved.source = Agent::codex;
    saved.payload = longText(bytes, kind);
    saved.status = RelayTransfer::Status::awaitingReceipt;
    records.transfers = {saved};
  }
  return records;
}
void writeLongMessageFiles(const WorkspaceHome& home, std::size_t bytes, bool pending, int kind) {
  home.writeCodex(longSourceID,
                  {{"user", longText(bytes, kind)}, {"assistant", "The workers ran out of connections."}});
  home.writeClaude(longDestinationID, messages(4));
  writeRelayRecords(home, RelayState(longMessageRecords(home, bytes, pending, kind)));
}

// Scrolls a view through its whole height as a user does: the scroll bar dragged to ten places,
// then a hundred wheel steps and twenty pages down from the middle, each step timed with the
// event passes that follow it.
void scrollThrough(Window& w, QAbstractScrollArea& area, StallMeter& meter) {
  QScrollBar* bar = area.verticalScrollBar();
  for (int place = 0; place <= 10; ++place) {
    const int value = static_cast<int>(static_cast<long long>(bar->maximum()) * place / 10);
    meter.time("scrolling", [&] { bar->setValue(value); });
    w.passes(2);
  }
  bar->setValue(bar->maximum() / 2);
  w.passes(2);
  for (int step = 0; step < 100; ++step) {
    meter.time("scrolling", [&] {
      QWheelEvent wheel(QPointF(40, 40), area.viewport()->mapToGlobal(QPointF(40, 40)), {}, QPoint(0, -120),
                        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(area.viewport(), &wheel);
    });
    w.passes(1);
  }
  for (int page = 0; page < 20; ++page) {
    meter.time("scrolling", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); });
    w.passes(1);
  }
}

// Shows the log in the draft (range 0) or as the pending transfer's saved message (range 1, then
// also in the transfer's details), scrolls through it, selects and copies it all: the longest
// main-thread step and the peak memory against the log's size. Range 2 is the kind of text
// (longText).
void BM_LongMessage(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const bool pending = state.range(1) != 0;
  const int kind = static_cast<int>(state.range(2));
  for (auto _ : state) {
    Window w;
    StallMeter meter;
    const std::string what =
        std::to_string(megabytes) + (pending ? " pending" : " draft") + " text" + std::to_string(kind);
    if (!writeFilesApart(w.home, "--write-long-message", what)) {
      state.SkipWithError("the files could not be written");
      return;
    }
    malloc_trim(0);
    resetPeakResident();
    const double baseline = residentMB("VmRSS");
    if (!openFirstPair(w, meter, state)) return;
    QAbstractScrollArea* shown = nullptr;
    for (auto* area : w.view->panel().findChildren<QAbstractScrollArea*>()) {
      const QString name = area->objectName();
      if (area->isVisible() && (name == "messages" || name == "pendingMessage")) shown = area;
    }
    if (!shown || shown->objectName() != (pending ? "pendingMessage" : "messages")) {
      state.SkipWithError("the log is not shown");
      return;
    }
    scrollThrough(w, *shown, meter);
    // All of it selected and copied, as the user checks what is sent.
    shown->setFocus();
    meter.time("selecting all", [&] { QTest::keyClick(shown, Qt::Key_A, Qt::ControlModifier); });
    w.passes(2);
    meter.time("copying", [&] { QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier); });
    w.passes(2);
    w.modelStep = "receipt check's model step";
    for (int tick = 0; tick < 2; ++tick) {
      meter.time("receipt check", [&] { w.m().checkRelayReceipts(); });
      w.pump();
    }
    w.modelStep = "model step";
    // The transfer's details show the saved message too.
    if (pending) {
      meter.time("opening the transfer details", [&] { w.view->transferCommands().actions.details(); });
      w.pump();
      w.passes(20);
      auto* payload = w.view->sheet() ? w.view->sheet()->findChild<QAbstractScrollArea*>("savedPayload") : nullptr;
      if (!payload) {
        state.SkipWithError("the transfer details do not show the saved message");
        return;
      }
      scrollThrough(w, *payload, meter);
      w.closeSheet();
    }
    const double peak = residentMB("VmHWM") - baseline;
    w.meter = nullptr;
    state.counters["message_mb"] = static_cast<double>(megabytes);
    state.counters["peak_memory_mb"] = peak;
    state.counters["memory_per_message"] = peak / static_cast<double>(megabytes);
    state.counters["longest_stall_ms"] = meter.longest;
    // The model's steps (opening the pair, receipt checks, with the redraws they cause), and a
    // receipt check's alone: with the message pending it looks for it in the destination.
    state.counters["longest_model_step_ms"] = meter.longestOf["model step"];
    state.counters["longest_receipt_step_ms"] = meter.longestOf["receipt check's model step"];
    state.SetLabel("longest: " + meter.where);
  }
}
BENCHMARK(BM_LongMessage)
    ->ArgNames({"mb", "pending", "text"})
    ->Args({1, 0, 0})
    ->Args({10, 0, 0})
    ->Args({1, 1, 0})
    ->Args({10, 1, 0})
    ->Args({10, 0, 1})
    ->Args({10, 0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- A note of 10 MB of combining marks: one letter under five million accents ----

// The text a user pastes: one grapheme cluster of `bytes`, with no place where a line could break.
QString combiningMarks(std::size_t bytes) { return QString::fromStdString(longText(bytes, 2)); }

// The note's editor of the open pair's draft.
QPlainTextEdit* noteEditor(Window& w) {
  for (auto* editor : w.view->findChildren<QPlainTextEdit*>("instructions")) {
    if (editor->isVisible()) return editor;
  }
  return nullptr;
}

// 10 MB of combining marks in the note of an open pair: pasted into it (range 1 = 0), then a
// letter typed and all of it selected and deleted; or saved as the pair's draft by an earlier run
// (1), the pair opened and the note cleared. Each step is timed with the model's steps and the
// redraws that follow; the time reported is the longest of them (the window frozen for that long).
void BM_NoteOfCombiningMarks(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const bool saved = state.range(1) != 0;
  for (auto _ : state) {
    Window w;
    StallMeter meter;
    w.home.writeCodex(longSourceID, messages(4));
    w.home.writeClaude(longDestinationID, messages(4));
    RelayRecords records;
    records.pairs.emplace_back("P0", referenceOf(w.home.codexPath(longSourceID), Agent::codex),
                               referenceOf(w.home.claudePath(longDestinationID), Agent::claude));
    RelayState relay(records);
    if (saved) relay.setDraft("P0", Agent::codex, longText(megabytes * 1024 * 1024, 2), std::nullopt, false);
    writeRelayRecords(w.home, relay);
    if (!openFirstPair(w, meter, state)) return;
    w.pump();
    w.passes(20);
    QPlainTextEdit* editor = noteEditor(w);
    if (saved) {
      auto* clear = w.view->findChild<QPushButton*>("clearNote");
      if (w.m().instruction().size() < megabytes * 1024 * 1024 || !clear || !clear->isVisible()) {
        state.SkipWithError("the saved note is not kept whole beside its Clear button");
        return;
      }
      meter.time("clearing the note", [&] { clear->click(); });
      w.pump();
      w.passes(20);
      if (!w.m().instruction().empty() || !noteEditor(w)) {
        state.SkipWithError("the note was not cleared into the editor");
        return;
      }
    } else {
      if (!editor) {
        state.SkipWithError("the note's editor is not shown");
        return;
      }
      QApplication::clipboard()->setText(combiningMarks(megabytes * 1024 * 1024));
      editor->setFocus();
      w.passes(2);
      meter.time("pasting", [&] { QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier); });
      w.pump();
      w.passes(20);
      auto* refused = w.view->findChild<QLabel*>("pasteRefused");
      if (!w.m().instruction().empty() || !refused || !refused->isVisible()) {
        state.SkipWithError("the paste was not refused with its reason");
        return;
      }
      meter.time("typing after it", [&] { QTest::keyClick(editor, Qt::Key_X); });
      w.pump();
      w.passes(20);
      meter.time("selecting all", [&] { QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier); });
      w.passes(2);
      meter.time("deleting it", [&] { QTest::keyClick(editor, Qt::Key_Delete); });
      w.pump();
      w.passes(20);
      if (!w.m().instruction().empty()) {
        state.SkipWithError("the note was not emptied");
        return;
      }
    }
    w.meter = nullptr;
    state.SetIterationTime(meter.longest / 1000.0);
    state.counters["longest_stall_ms"] = meter.longest;
    for (const auto& [kind, ms] : meter.longestOf) state.counters["longest " + kind + " ms"] = ms;
    state.SetLabel("longest: " + meter.where);
  }
}
BENCHMARK(BM_NoteOfCombiningMarks)
    ->ArgNames({"mb", "saved"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The same paste, letter and deletion in a plain editor of the same size and font on its own, with
// a tenth of the text (all of it takes Qt minutes): what such a text costs Qt itself.
void BM_PlainEditorOfCombiningMarks(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  test::offscreenWidgetsApp();
  for (auto _ : state) {
    QPlainTextEdit editor;
    editor.setFixedHeight(66);
    editor.setFont(KelvoTheme::body());
    editor.resize(700, 66);
    editor.show();
    QApplication::processEvents();
    QApplication::clipboard()->setText(combiningMarks(megabytes * 1024 * 1024));
    editor.setFocus();
    StallMeter meter;
    auto passes = [&] {
      for (int i = 0; i < 20; ++i) meter.time("event pass", [] { QApplication::processEvents(); });
    };
    meter.time("pasting", [&] { QTest::keyClick(&editor, Qt::Key_V, Qt::ControlModifier); });
    passes();
    meter.time("typing after it", [&] { QTest::keyClick(&editor, Qt::Key_X); });
    passes();
    meter.time("selecting all", [&] { QTest::keyClick(&editor, Qt::Key_A, Qt::ControlModifier); });
    meter.time("deleting it", [&] { QTest::keyClick(&editor, Qt::Key_Delete); });
    passes();
    state.SetIterationTime(meter.longest / 1000.0);
    state.counters["longest_stall_ms"] = meter.longest;
    for (const auto& [kind, ms] : meter.longestOf) state.counters["longest " + kind + " ms"] = ms;
    state.SetLabel("longest: " + meter.where);
  }
}
BENCHMARK(BM_PlainEditorOfCombiningMarks)
    ->Arg(1)
    ->ArgName("mb")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == writeScaleFilesFlag) {
    writeScaleFiles(WorkspaceHome(argv[2]));
    return 0;
  }
  if (argc == 3 && argv[1] == std::string_view("--write-large-claude")) {
    writeLargeClaudeFile(WorkspaceHome(argv[2]));
    return 0;
  }
  if (argc == 4 && argv[1] == std::string_view("--write-long-message")) {
    const std::string what = argv[3];
    writeLongMessageFiles(WorkspaceHome(argv[2]), std::stoul(what) * 1024 * 1024,
                          what.find("pending") != std::string::npos, std::stoi(what.substr(what.find("text") + 4)));
    return 0;
  }
  return kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_RangeSheet/iterations:5/real_time", "BM_RangeSheetEveryRowBuilt/iterations:1/real_time",
        "range sheet: lists / every row built"},
       {"BM_Chooser/iterations:5/real_time", "BM_ChooserEveryRowBuilt/iterations:1/real_time",
        "chooser: lists / every row built"},
       {"BM_Transcript/iterations:5/real_time", "BM_TranscriptAsOneDocument/iterations:1/real_time",
        "transcript: list / one document"},
       {"BM_NoteOfCombiningMarks/mb:10/saved:0/iterations:1/manual_time",
        "BM_PlainEditorOfCombiningMarks/mb:1/iterations:1/manual_time",
        "combining marks pasted into the note, longest main-thread step: Kelvo's with 10 MB / a plain editor with 1 MB "
        "(goal: Kelvo's < 50 ms)"}});
}
