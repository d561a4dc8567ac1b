// The model's flows under the schedule explorer: each scenario runs in many orders of its
// background reads, receipt ticks and the user's actions, and after every step the records on
// disk, what reached a destination and every typed note are checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KelvoCore/Support/FileAccess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeClaudeApp.h"
#include "support/ScheduleExplorer.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;
using test::ScheduleWorld;

const std::string codexThread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

// A workspace with one pair: a Codex thread (the source) and a Claude Code conversation of the
// fake Claude app (the destination), open from the Codex side. Members in order of making; the
// executor (in the fixture) goes last.
struct ModelWorld {
  ModelFixture f{false};
  platform::sim::SimDesktop desktop;
  test::FakeClaudeApp claude{desktop};
  std::string destination;  // the Claude conversation's desktop session id
  std::string codexPath;
  RelayPair pair;
  // What the window showed at each press of Send or Copy, and what the clipboard held after Copy.
  std::vector<std::string> shownAtPress;
  std::vector<std::string> copied;
  // Every failure text the model showed for a transfer, by transfer id.
  std::map<std::string, std::set<std::string>> failuresSeen;

  ModelWorld() {
    destination = claude.showNewConversationIn(f.home.home(), "Destination");
    codexPath = f.home.writeCodex(codexThread, {{"user", "Build the parser"}, {"assistant", "The parser keeps lines"}});
    KelvoModel& model = f.make();
    model.restoreRelay();
    f.settle();
    RelayState state = model.relayState();
    pair = state.pair(referenceOf(codexPath, Agent::codex), claude.reference(destination), std::nullopt);
    model.saveRelay(state);
    model.openPair(pair, Agent::codex);
    f.settle();
  }
  KelvoModel& m() { return f.m(); }

  // The preview the window shows for the next press: the saved message when it is retried.
  std::string shownPreview() {
    if (m().editingSavedTransfer()) return m().previousCopy().value_or("");
    return m().preview();
  }
  void growSource(const std::string& question) {
    std::ofstream(codexPath, std::ios::app)
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", json::Json::array({{{"type", "input_text"}, {"text", question}}})}}}})
        << jsonLine({{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "assistant"},
                       {"content", json::Json::array({{{"type", "output_text"}, {"text", "Answer to " + question}}})}}}});
  }
  std::vector<std::string> delivered() const { return claude.userMessages(destination); }

  std::string describe() {
    std::ostringstream out;
    out << "error: " << m().error().value_or("(none)") << "\nstatus: " << m().status()
        << "\nsending " << m().isSending() << ", loading " << m().isLoading() << ", checking "
        << m().isCheckingReceipts() << "\ntransfers:";
    for (const RelayTransfer& t : m().relayState().transfers()) {
      out << "\n  " << t.id << " " << (t.isPending() ? "pending" : "received") << " payload " << t.payload.size()
          << " bytes";
    }
    return out.str();
  }
};

// ---- invariants every scenario checks ----

// The relay file always decodes; once no work is ready or held (any save has completed), it
// holds exactly the records the model published.
std::string recordsOnDisk(ModelWorld* w) {
  std::string text;
  try {
    text = files::readRegularFile(w->f.home.relayFile(), 64 << 20);
  } catch (const std::exception& e) {
    return std::string("the relay file cannot be read: ") + e.what();
  }
  RelayState onDisk;
  try {
    onDisk = decodeRelayState(text);
  } catch (const std::exception& e) {
    return std::string("the relay file does not decode: ") + e.what();
  }
  if (w->f.executor.readyCount() != 0 || w->f.executor.pendingBackground() != 0) return "";
  // Compared as the file would hold them (dates keep the precision the file gives them).
  const RelayState published = decodeRelayState(encodeRelayState(w->m().relayState()));
  return onDisk.records() == published.records() ? "" : "the relay file differs from the published records";
}

// No failure stays on screen about a transfer the destination is confirmed to have received.
std::string noFailureAboutReceived(ModelWorld* w) {
  for (const auto& [id, text] : w->m().transferFailures()) w->failuresSeen[id].insert(text);
  for (const RelayTransfer& t : w->m().relayState().transfers()) {
    if (t.isPending()) continue;
    if (w->m().transferFailures().contains(t.id)) return "transfer " + t.id + " is received but keeps its failure";
    const auto seen = w->failuresSeen.find(t.id);
    if (seen != w->failuresSeen.end() && w->m().error() && seen->second.contains(*w->m().error())) {
      return "the error still shows the failure of received transfer " + t.id;
    }
  }
  return "";
}

// Whatever reached the destination or the clipboard is a preview the window showed at a press,
// and no payload arrives twice.
std::string sentWhatWasShown(ModelWorld* w) {
  const auto delivered = w->delivered();
  std::set<std::string> once;
  for (std::size_t i = 1; i < delivered.size(); ++i) {  // the first is the conversation's own
    const std::string& payload = delivered[i];
    if (!once.insert(payload).second) return "a payload arrived twice";
    if (std::find(w->shownAtPress.begin(), w->shownAtPress.end(), payload) == w->shownAtPress.end()) {
      return "the destination received a payload no press showed:\n" + payload;
    }
  }
  for (const std::string& payload : w->copied) {
    if (std::find(w->shownAtPress.begin(), w->shownAtPress.end(), payload) == w->shownAtPress.end()) {
      return "the clipboard got a payload no press showed:\n" + payload;
    }
  }
  return "";
}

void addCommonChecks(ScheduleWorld& s, ModelWorld* w) {
  s.invariant("the relay file holds the published records", [w] { return recordsOnDisk(w); });
  s.invariant("no failure about a received transfer", [w] { return noFailureAboutReceived(w); });
  s.invariant("only what was shown is sent, once", [w] { return sentWhatWasShown(w); });
  s.describeWith([w] { return w->describe(); });
}

std::unique_ptr<ModelWorld> makeWorld(ScheduleWorld& s) {
  auto world = std::make_unique<ModelWorld>();
  s.executor = &world->f.executor;
  return world;
}

// ---- the scenarios ----

// Copy while receipt ticks run and the source may grow; the copy is pasted by hand.
void copyWithReceiptTick(ScheduleWorld& s) {
  ModelWorld* w = s.own(makeWorld(s));
  w->m().setInstruction("Please review it");
  w->m().startReceiptPolling();
  s.action("the source grows", [w] { w->growSource("One more thing"); });
  s.action(
      "Copy",
      [w] {
        w->shownAtPress.push_back(w->shownPreview());
        if (w->m().copy(w->desktop.pasteboard())) w->copied.push_back(w->desktop.pasteboard().string().value_or(""));
      },
      [w] { return !w->m().isLoading() && !w->m().isSending(); });
  s.action("paste by hand", [w] {
    if (!w->copied.empty()) w->claude.appendUserMessage(w->destination, w->copied.back());
  });
  addCommonChecks(s, w);
  s.atEnd("the pasted copy is received", [w]() -> std::string {
    if (w->copied.empty()) return "";  // the copy found the source changed: nothing was saved
    if (!w->m().relayState().pendingTransfers().empty()) return "the pasted transfer is still pending";
    return "";
  });
}

struct Scenario {
  const char* name;
  void (*build)(ScheduleWorld&);
};

const Scenario scenarios[] = {
    {"Copy with a receipt tick", copyWithReceiptTick},
};

// Every run makes a home and saves the relay file a few times; each save syncs to disk. On a
// memory file system the syncs cost nothing, so the seeds run in a fraction of the time.
class ModelSchedules : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) oldTemporary_ = old;
    if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  void TearDown() override {
    if (oldTemporary_) {
      ::setenv("TMPDIR", oldTemporary_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> oldTemporary_;
};

TEST_P(ModelSchedules, HoldInEveryExploredOrder) {
  test::ExplorerOptions options;
  options.seeds = 60;
  options.timeLimit = std::chrono::minutes(1);
  const auto report = test::exploreSchedules(GetParam().name, GetParam().build, options);
  EXPECT_FALSE(report.failure) << *report.failure;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ModelSchedules, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kelvo
