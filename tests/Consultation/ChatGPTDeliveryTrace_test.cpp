// The delivery trace, stable captures, the question read-back and the composer shape rules.

#include <gtest/gtest.h>

#include <chrono>

#include "Kelvo/Consultation/ChatGPTComposerShape.h"
#include "Kelvo/Consultation/ChatGPTDeliveryTrace.h"
#include "Kelvo/Consultation/ChatGPTStableSnapshot.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Platform/ManualExecutor.h"

using namespace kelvo;
using namespace std::chrono_literals;

namespace { namespace KELVO_UNITY_ID {

// Splits at line feeds and keeps empty pieces: "a\n" gives "a" and "", and empty text gives one
// empty line. The line counts below would therefore notice a trailing line feed in a report.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    // On the last piece end is npos, so the length is a huge number, which substr cuts down to the
    // end of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Starts the task and runs virtual time until it ends, for at most 60 seconds. A failure stays in
// the handle, so callers read it through failedWith() or result().
template <class T>
TaskHandle<T> finish(ManualExecutor& executor, Task<T> task) {
  auto handle = spawn(std::move(task));
  executor.runUntil([&] { return handle.isDone(); }, 60s);
  return handle;
}

// The report holds up to 80 events in full. From event 81 on, a line with the number left out
// stands between the first 64 and the newest 16, so the length stays at 2 + 64 + 1 + 16 = 83
// lines.
TEST(ChatGPTDeliveryTrace, ReportKeepsTheFirst64AndTheNewest16Events) {
  // The traces take their time from this executor's clock. It never moves in this test, which is
  // why each event line shows elapsed_ms=0.
  ManualExecutor executor;
  struct Case {
    int events;
    std::size_t lineCount;
    std::optional<std::string> omitted;
    std::string lastKept;
  };
  for (const Case& c :
       {Case{0, 2, std::nullopt, ""}, Case{80, 82, std::nullopt, "event=80"},
        Case{81, 83, "omitted_events=1", "event=81"}, Case{200, 83, "omitted_events=120", "event=200"}}) {
    ChatGPTDeliveryTrace trace(ChatGPTDeliveryTrace::Kind::send);
    for (int i = 1; i <= c.events; ++i) trace.append("event=" + std::to_string(i));
    auto report = lines(trace.report());
    ASSERT_EQ(report.size(), c.lineCount) << c.events;
    EXPECT_EQ(report[0], "attempt=" + trace.id() + " kind=send send_pressed=false");
    EXPECT_EQ(report[1], "phases=");
    // Without events the report ends after its two heading lines, so index 2 would be out of
    // range.
    if (c.events == 0) continue;
    EXPECT_EQ(report[2], "elapsed_ms=0 event=1");
    EXPECT_EQ(report.back(), "elapsed_ms=0 " + c.lastKept);
    if (c.omitted) {
      // Two heading lines and 64 kept events fill indexes 0 to 65, which puts the omission line at
      // 66. With 200 events, 65 to 184 are left out, 120 in all, and the next line is event 200 -
      // 15 = 185.
      EXPECT_EQ(report[66], *c.omitted);
      EXPECT_EQ(report[67], "elapsed_ms=0 event=" + std::to_string(c.events - 15));
    }
  }
}

TEST(ChatGPTDeliveryTrace, PhasesStagesAndTypedLines) {
  ManualExecutor executor;
  ChatGPTDeliveryTrace trace(ChatGPTDeliveryTrace::Kind::receiptCheck);
  trace.enter(ChatGPTDeliveryTrace::Phase::question);
  // Entering the same phase twice is recorded twice, unlike a receipt stage, which is written only
  // when it differs from the one before.
  trace.enter(ChatGPTDeliveryTrace::Phase::question);
  executor.advance(1500ms);
  trace.receiptStage(ChatGPTDeliveryTrace::ReceiptReadStage::page);
  trace.receiptStage(ChatGPTDeliveryTrace::ReceiptReadStage::page);
  trace.receiptStage(ChatGPTDeliveryTrace::ReceiptReadStage::composer);
  // Page was seen earlier, but composer came in between, so this is a change and gets its own
  // line. The four stage calls give three lines.
  trace.receiptStage(ChatGPTDeliveryTrace::ReceiptReadStage::page);
  executor.shiftWallClock(-10s);  // the wall clock set back: never a negative elapsed time
  // An empty observation shows how each missing value is written: unknown, 0 or not_read,
  // depending on the field.
  trace.page({});
  trace.axFailure(ChatGPTDeliveryTrace::Attribute::children, std::nullopt, true);
  // The fourth value is missing and has to print as unknown, not as false. With the archive not
  // seen outside the composer, the receipt is not confirmed although the other given values are
  // true.
  trace.receiptEvidence({true, true, false, std::nullopt, true});
  trace.finish(ChatGPTDeliveryTrace::Outcome::sendUnconfirmed);
  auto report = lines(trace.report());
  // Two heading lines, two phases, three stages, then one line each for the page, the failed
  // attribute, the evidence and the outcome make 11.
  ASSERT_EQ(report.size(), 11u);
  EXPECT_EQ(report[1], "phases=question,question");
  EXPECT_EQ(report[2], "elapsed_ms=0 phase=question");
  EXPECT_EQ(report[3], "elapsed_ms=0 phase=question");
  EXPECT_EQ(report[4], "elapsed_ms=1500 phase=question receipt_read_stage=page");
  EXPECT_EQ(report[5], "elapsed_ms=1500 phase=question receipt_read_stage=composer");
  EXPECT_EQ(report[6], "elapsed_ms=1500 phase=question receipt_read_stage=page");
  // The clock went from 1500 ms to 8500 ms before the start, and the elapsed time is held at 0.
  EXPECT_EQ(report[7],
            "elapsed_ms=0 caller=selectedBrowser phase=question windows=unknown windows_status=0 focus_status=0 "
            "same_window=unknown web_areas=unknown url_status=not_read url_kind=notRead same_web=unknown "
            "truncated=false");
  EXPECT_EQ(report[8], "elapsed_ms=0 phase=question ax_attribute=children status=unknown truncated=true");
  EXPECT_EQ(report[9],
            "elapsed_ms=0 phase=question receipt_same_chat=true question_outside=true archive_outside=false "
            "composer_empty=unknown attachments_consumed=true receipt_confirmed=false");
  EXPECT_EQ(report[10], "elapsed_ms=0 outcome=sendUnconfirmed phase=question");
}

// ---------------------------------------------------------------- stable captures

struct CaptureRun {
  // One executor and one counter per run object, so several run() calls on the same object add up
  // their reads.
  ManualExecutor executor;
  int reads = 0;
  // Wraps the given read so that each attempt is counted, including one that throws, because the
  // counter goes up before the read is called.
  TaskHandle<int> run(int maximumReads, double timeout, std::function<std::optional<int>(int)> read) {
    std::function<std::optional<int>(int)> counted = [this, read](int attempt) {
      ++reads;
      return read(attempt);
    };
    return finish(executor, ChatGPTStableSnapshot::capture<int>(maximumReads, timeout, counted));
  }
};

TEST(ChatGPTStableSnapshot, CapturesTheFirstValueWithinReadsAndTime) {
  {
    CaptureRun r;  // no reads or no time: fails without reading
    EXPECT_TRUE(r.run(0, 2.0, [](int) { return 1; }).failedWith<ChatGPTStableSnapshot::OutOfReads>());
    EXPECT_TRUE(r.run(20, 0, [](int) { return 1; }).failedWith<ChatGPTStableSnapshot::OutOfReads>());
    // The total for both calls above: a zero limit of either kind is checked before the first
    // read.
    EXPECT_EQ(r.reads, 0);
  }
  {
    CaptureRun r;  // a value after a few empty reads
    // The read gets the attempt number. Empty results are not failures, so the capture goes on
    // until attempt 4 yields a value.
    auto h = r.run(20, 2.0, [](int attempt) { return attempt == 4 ? std::optional<int>(attempt) : std::nullopt; });
    EXPECT_EQ(h.result(), 4);
  }
  {
    CaptureRun r;  // transient statuses are waited out; 20 reads, then timed out
    auto h = r.run(20, 2.0, [](int) -> std::optional<int> {
      throw ChatGPTAXReadFailure(ChatGPTDeliveryTrace::Attribute::role, platform::ax::cannotComplete);
    });
    EXPECT_TRUE(h.failedWith<ChatGPTStableSnapshot::OutOfReads>());
    // Both limits end in OutOfReads, so the count is what shows that all 20 reads took place
    // within the two seconds.
    EXPECT_EQ(r.reads, 20);
  }
  {
    CaptureRun r;  // any other status ends it at once
    auto h = r.run(20, 2.0, [](int) -> std::optional<int> {
      throw ChatGPTAXReadFailure(ChatGPTDeliveryTrace::Attribute::role, platform::ax::apiDisabled);
    });
    // The original exception comes through with its own type and is not turned into OutOfReads, so
    // the caller can tell a lasting refusal from a slow page.
    EXPECT_TRUE(h.failedWith<ChatGPTAXReadFailure>());
    EXPECT_EQ(r.reads, 1);
  }
  {
    CaptureRun r;  // a value read after the time limit is dropped
    auto h = r.run(20, 2.0, [&r](int) -> std::optional<int> {
      // The read itself takes 2.1 seconds against a limit of 2.0. The time must be checked again
      // after the read, or the late 7 would be accepted.
      r.executor.block(2100ms);
      return 7;
    });
    EXPECT_TRUE(h.failedWith<ChatGPTStableSnapshot::OutOfReads>());
  }
}

TEST(ChatGPTQuestionReadback, WaitsOutTheOldTextButNeverADifferentOne) {
  using Failure = ChatGPTQuestionReadback::NotConfirmed;
  struct Case {
    std::string question;
    std::vector<std::string> shown;  // the last one repeats
    // Empty when the question should be confirmed.
    std::optional<Failure::Case> failure;
    int reads;
  };
  const std::string nfc = "caf\xC3\xA9?";   // é precomposed
  const std::string nfd = "cafe\xCC\x81?";  // e and a combining acute accent
  // The old text is empty throughout. Five empty reads and a match make 6. A blank question fails
  // before any read. "What" is neither the old text nor the question, so it fails on read 2
  // without waiting for more. An editor that stays empty uses up 20 reads. The two spellings of é
  // count as equal, so that case passes on read 1.
  for (const Case& c :
       {Case{"What?", {"", "", "", "", "", "What?"}, std::nullopt, 6}, Case{" \n", {""}, Failure::Case::changedText, 0},
        Case{"What?", {"", "What"}, Failure::Case::changedText, 2}, Case{"What?", {""}, Failure::Case::timedOut, 20},
        Case{nfc, {nfd}, std::nullopt, 1}}) {
    ManualExecutor executor;
    int reads = 0;
    std::vector<ChatGPTQuestionReadback::Observation> seen;
    std::function<std::string()> read = [&] {
      // The index stops at the last entry, so a list with one text shows it on each read.
      const auto& s = c.shown[std::min<std::size_t>(reads, c.shown.size() - 1)];
      ++reads;
      return s;
    };
    std::function<void(int, ChatGPTQuestionReadback::Observation, std::size_t)> observe =
        [&](int, ChatGPTQuestionReadback::Observation o, std::size_t) { seen.push_back(o); };
    auto h = finish(executor, ChatGPTQuestionReadback::confirm(c.question, "", read, observe));
    EXPECT_EQ(reads, c.reads) << c.question;
    // The observer is called once per read, including the read that ends the wait.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.reads));
    if (!c.failure) {
      EXPECT_NO_THROW(h.result()) << c.question;
      continue;
    }
    try {
      h.result();
      // Reached only if result() did not throw, which would mean that a wrong text had been
      // confirmed.
      ADD_FAILURE() << c.question;
    } catch (const Failure& f) {
      EXPECT_EQ(f.failureCase(), *c.failure) << c.question;
    }
  }
}

// ---------------------------------------------------------------- composer shape

using Node = ChatGPTComposerShape::Node;

// Builds a node without children, whose settable state is unknown.
Node leaf(const std::string& role, std::set<std::string> labels = {}, std::optional<std::string> value = std::nullopt) {
  return Node{role, std::move(labels), std::move(value), {}, std::nullopt};
}

// A minimal composer that passes the check. The order matters to the tests below, which change the
// text area through children[0] and the add button through children[1]. The last button is either
// Send or Start Voice.
Node region(bool withSend, std::vector<Node> extra = {}) {
  Node root{"AXGroup", {}, std::nullopt, {}, std::nullopt};
  root.children = {leaf("AXTextArea", {"Ask ChatGPT"}, ""), leaf("AXButton", {"Add files and more"}),
                   leaf("AXPopUpButton", {"Select ChatGPT model"}), leaf("AXButton", {"Dictate"}),
                   leaf("AXButton", {withSend ? "Send" : "Start Voice"})};
  for (auto& e : extra) root.children.push_back(std::move(e));
  return root;
}

// An attached file shows its name three times: as a button label, in the label of its remove
// button and as static text.
Node chip(const std::string& name) {
  Node group{"AXGroup", {}, std::nullopt, {}, std::nullopt};
  group.children = {leaf("AXButton", {name}), leaf("AXButton", {"Remove " + name}), leaf("AXStaticText", {}, name)};
  return group;
}

TEST(ChatGPTComposerShape, AcceptsOnlyThePlainRegionOrExactlyTheExpectedFile) {
  const std::string zip = "kelvo-1.zip";
  Node wrapped = region(false);
  Node deep = leaf("AXStaticText", {}, "hello");
  // Each round puts the node built so far inside a new group, so the text ends up under three
  // groups, the deepest nesting that is accepted.
  for (int i = 0; i < 3; ++i) deep = Node{"AXGroup", {}, std::nullopt, {deep}, std::nullopt};
  wrapped.children[0].children = {deep};
  Node tooDeep = region(false);
  // One more group around the same text makes four, which must be refused.
  tooDeep.children[0].children = {Node{"AXGroup", {}, std::nullopt, {deep}, std::nullopt}};
  Node labelledRoot = region(false);
  labelledRoot.labels = {"Composer"};
  Node leafWithOtherText = region(false);
  // The button is labelled "Add files and more", so a text child reading "Upload" does not match
  // it and the region is refused.
  leafWithOtherText.children[1].children = {leaf("AXStaticText", {}, "Upload")};

  struct Case {
    const char* name;
    Node node;
    std::optional<std::string> expected;
    std::optional<std::vector<std::string>> names;  // nothing: the check fails
  };
  // Most cases change one thing about an accepted region, so a failure points to a single rule. A
  // file also needs the Send button: the same chip passes with Send and fails with Start Voice,
  // and the expected file appearing twice fails like a foreign one.
  const std::vector<Case> cases = {
      {"plain", region(false), std::nullopt, std::vector<std::string>{}},
      {"one file", region(true, {chip(zip)}), zip, std::vector<std::string>{zip}},
      {"text in three groups", wrapped, std::nullopt, std::vector<std::string>{}},
      {"text in four groups", tooDeep, std::nullopt, std::nullopt},
      {"labelled root", labelledRoot, std::nullopt, std::nullopt},
      {"send and voice", region(true, {leaf("AXButton", {"Start Voice"})}), std::nullopt, std::nullopt},
      {"file while none expected", region(true, {chip(zip)}), std::nullopt, std::nullopt},
      {"two files", region(true, {chip(zip), chip(zip)}), zip, std::nullopt},
      {"voice with a file", region(false, {chip(zip)}), zip, std::nullopt},
      {"another file", region(true, {chip("other.zip")}), zip, std::nullopt},
      {"two expand boxes", region(false, {leaf("AXCheckBox", {"Expand"}), leaf("AXCheckBox", {"Expand"})}),
       std::nullopt, std::nullopt},
      {"one expand box", region(false, {leaf("AXCheckBox", {"Expand"})}), std::nullopt, std::vector<std::string>{}},
      {"leaf with other text", leafWithOtherText, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.names) {
      EXPECT_EQ(ChatGPTComposerShape::attachmentNames(c.node, c.expected), *c.names) << c.name;
    } else {
      // A refusal is an exception, never an empty list, because an empty list already means a
      // valid composer without files.
      EXPECT_THROW(ChatGPTComposerShape::attachmentNames(c.node, c.expected), RelaySendError) << c.name;
    }
  }
}

TEST(ChatGPTComposerShape, RecognisesTheObservedPlaceholder) {
  // Builds the text area with two nested groups and the placeholder text inside. The argument sets
  // only whether the innermost text can be edited, which real placeholder text cannot.
  auto placeholder = [](bool innerSettable) {
    Node text = leaf("AXStaticText", {"Ask ChatGPT"}, "Ask ChatGPT");
    text.valueSettable = innerSettable;
    Node inner{"AXGroup", {}, "", {text}, false};
    Node outer{"AXGroup", {}, "", {inner}, true};
    return Node{"AXTextArea", {"Ask ChatGPT"}, "Ask ChatGPT\n", {outer}, true};
  };
  // "Ask ChatGPT" has 11 characters and the line feed makes 12, so only a reported length of 12
  // agrees with the value. A length of 11 or an unknown length is refused.
  EXPECT_TRUE(ChatGPTComposerShape::isObservedPlaceholder(placeholder(false), 12));
  EXPECT_FALSE(ChatGPTComposerShape::isObservedPlaceholder(placeholder(false), 11));
  EXPECT_FALSE(ChatGPTComposerShape::isObservedPlaceholder(placeholder(false), std::nullopt));
  EXPECT_FALSE(ChatGPTComposerShape::isObservedPlaceholder(placeholder(true), 12));
  Node noLineFeed = placeholder(false);
  // The length of 12 still passed below no longer fits this value, and the line feed that marks
  // the placeholder is gone.
  noLineFeed.value = "Ask ChatGPT";
  EXPECT_FALSE(ChatGPTComposerShape::isObservedPlaceholder(noLineFeed, 12));
}

}}  // namespace
