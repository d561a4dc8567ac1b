// The read-only reports on the ChatGPT tab against the fake Dia (and small trees of their
// own), in virtual time: what their reports say, and that they change nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeDia.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
using namespace std::chrono_literals;
using platform::AXValue;
using platform::sim::SimElement;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace ax = platform::ax;
using Sender = ChatGPTBrowserSender;

namespace { namespace KELVO_UNITY_ID {

// The reports are plain text with one finding per line, so the tests cut them up with the two
// helpers here and compare whole lines or prefixes. The fixture holds a simulated desktop with a
// fake Dia and Kelvo in front; a test arranges the page, asks the sender for a report, checks its
// lines and often also that nothing was pressed, written or attached. The page an editor or
// stability report remembers in the sender is what the file panel report starts from, so the
// editor report is run first there. An empty report splits into one empty line.
std::vector<std::string> lines(const std::string& report) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Moving to end + 1 steps over the newline itself, so "a\n\nb" gives "a", "" and "b".
  for (std::size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(report.substr(start, end - start));
  }
  // The text after the last newline is kept even when it is empty, so back() is the true end of
  // the report and works on any input.
  out.push_back(report.substr(start));
  return out;
}

// Order and repeats are kept. The prefix is plain text, not a whole word: "node=composer" also
// takes "node=composer.0", so a test that wants one node ends the prefix with a space.
std::vector<std::string> linesStartingWith(const std::string& report, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& line : lines(report)) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Kelvo, not Dia, is in front when a test begins, so a report that brought Dia forward would show
// in the tests that compare the frontmost process.
class ReadOnlyReportTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The archive is made from a one-file repository, which gives the panel tests an address to
    // select and compare without touching anything outside the temporary folder.
    folder.write("repo/README.md", "# Demo\n");
    archive = ChatGPTRepositoryArchive::prepare(folder / "repo", folder / "out");
    kelvoApp = &desktop.addOwnApplication();
    desktop.setFrontmost(kelvoApp->pid);
  }

  // Drives the virtual clock until the task ends or the limit passes. The handle comes back in
  // both cases, so a caller that is not sure of the end checks isDone() before asking for the
  // result.
  template <class T>
  TaskHandle<T> run(Task<T> task, Duration limit = 60s) {
    auto handle = spawn(std::move(task));
    executor.runUntil([&] { return handle.isDone(); }, limit);
    return handle;
  }

  // Gives the exception's sentence, or "no failure" when the call returns. Using words instead of
  // an empty string keeps a call that passed apart from one that threw with an empty message.
  // Anything not derived from std::exception goes through to the test runner.
  std::string failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }

  // Opens the upload menu as a click on the add button would.
  void openUploadMenu() {
    // A fatal assertion leaves just the helper it stands in, not the test that called it. The
    // callers therefore check again what they need before using it.
    ASSERT_EQ(platform::desktop().accessibility().performAction(dia.addButton().handle(), "AXPress"), ax::success);
  }
  // Opens the file panel through the upload menu.
  void openPanel() {
    openUploadMenu();
    SimElement* item = test::findElement(dia.webArea(), "AXDescription", "Add photos & files Upload from computer");
    // The search gives null when the menu did not open, and this stops the helper before the
    // pointer is used.
    ASSERT_TRUE(item);
    ASSERT_EQ(platform::desktop().accessibility().performAction(item->handle(), "AXPress"), ax::success);
    // Work queued by the press has to run before the panel can be expected to be open.
    executor.runUntilIdle();
    ASSERT_TRUE(dia.panelOpen());
  }
  // Looked up afresh on each call because the sheet comes and goes. Null means that no path field
  // is showing, which the tests use as the sign that the sheet has closed.
  SimElement* pathField() { return test::findElement(dia.window(), "AXIdentifier", "PathTextField"); }
  // Opens the Go to Folder sheet with the user's own keys.
  void openGoTo() {
    // From here on Dia is in front instead of Kelvo, so a test that uses this helper cannot also
    // expect Kelvo to be the frontmost app.
    dia.bringToFront();
    // Key code 5 is G on a Mac keyboard, so this is Shift-Command-G, the system's shortcut for Go
    // to Folder.
    desktop.typeKey(5, platform::eventFlags::shift | platform::eventFlags::command);
    executor.runUntilIdle();
    ASSERT_TRUE(pathField());
  }
  // Needs an open file panel, since the Go to Folder sheet belongs to it. The path is put straight
  // into the field and Return, key code 36, confirms it; afterwards the sheet is gone and the
  // panel remains with the file selected.
  void selectFile(const std::string& path) {
    openGoTo();
    pathField()->set("AXValue", AXValue::string(path));
    desktop.typeKey(36);
    executor.runUntilIdle();
  }

  // The listing lines of the editor region (without the names lines), in order.
  static std::vector<std::string> regionListing(const std::string& report) {
    std::vector<std::string> out;
    for (auto& line : linesStartingWith(report, "node=composer")) {
      // A node's names line starts with the same path as its listing line, so this field is what
      // tells them apart. What remains is one line per listed node, and its count can be compared
      // with tree_nodes.
      if (line.find(" attribute_names_status=") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Presses and question writes are counted by the fake, so a change that was made and then put
  // back would still be seen. An open menu or panel is not checked here, because some tests open
  // one themselves.
  void expectNothingChanged() {
    EXPECT_EQ(dia.sendPresses(), 0);
    EXPECT_EQ(dia.questionWrites(), 0);
    EXPECT_TRUE(dia.attachments().empty());
  }

  ManualExecutor executor;
  // Must stay above dia, which is built from it: members are constructed in the order they are
  // declared and destroyed in reverse.
  platform::sim::SimDesktop desktop;
  test::TemporaryFolder folder;
  test::FakeDia dia{desktop};
  Sender sender;
  ChatGPTRepositoryArchive archive;
  platform::sim::SimApplication* kelvoApp = nullptr;
};

// ---------------------------------------------------------------- renderings

TEST(ChatGPTDiagnosticRenderings, TextKindsAndNames) {
  // Known texts are matched exactly. One newline after the prompt has a kind of its own, while one
  // space after it falls to other_redacted, so the report tells such near misses apart without
  // quoting a text it does not know.
  const std::vector<std::pair<std::optional<std::string>, std::string>> kinds{
      {std::nullopt, "unavailable"},
      {"", "empty"},
      {"Ask ChatGPT", "prompt_literal"},
      {"Ask ChatGPT\n", "prompt_with_LF"},
      {"Ask ChatGPT\n\n", "prompt_with_two_LF"},
      {"Ask ChatGPT ", "other_redacted"},
      {"Pro", "model_Pro"},
      {"Send", "control_send"},
      {"Add photos & files Upload from computer", "upload_combined"},
      {"Remove repo.zip", "remove_zip_name"},
      {"kelvo-1234.zip", "zip_name"},
      {"Where is main?", "other_redacted"},
  };
  for (const auto& [text, kind] : kinds)
    EXPECT_EQ(ChatGPTReportText::diagnosticTextKind(text), kind) << text.value_or("<none>");

  const std::string other = "other-or-unavailable";
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AXButton"), "AXButton");
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AXFocused_UIElement2"), "AXFocused_UIElement2");
  // The limit is 80 characters with the prefix counted: 2 + 78 = 80 passes and 2 + 79 = 81 does
  // not.
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AX" + std::string(78, 'a')), "AX" + std::string(78, 'a'));
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AX" + std::string(79, 'a')), other);  // 81 characters
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AX-Button"), other);
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("Button"), other);
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName("AXTitl\xC3\xA9"), "AXTitl\xC3\xA9");  // letters in the Unicode sense
  EXPECT_EQ(ChatGPTReportText::diagnosticAXName(std::nullopt), other);
}

// ---------------------------------------------------------------- the editor report

TEST_F(ReadOnlyReportTest, TheEditorReportDescribesTheEmptyTabAndChangesNothing) {
  const std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  const auto all = lines(report);
  // Stops the test here if the report is too short, since the lines below are taken by index.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0], "ChatGPT editor diagnostics (read only, no content)");
  EXPECT_EQ(all[1], "value_kind=empty utf16_length=0 AX_characters=0");
  EXPECT_THAT(all[2], StartsWith("placeholder_status="));
  EXPECT_THAT(all[3], StartsWith("editor_value_settable_status=0 settable="));
  EXPECT_THAT(all[4], StartsWith("node=composer role=AXGroup"));
  // No question was passed in, so there is nothing to compare and the line is left out altogether.
  EXPECT_THAT(report, Not(HasSubstr("prepared_question_exact")));
  EXPECT_THAT(linesStartingWith(report, "upload_menu"), ElementsAre("upload_menu_candidates=0"));
  // The empty tab offers Start Voice and has no Send button. A control that is not there has an
  // empty enabled value, which keeps it apart from one that is present and disabled.
  EXPECT_THAT(linesStartingWith(report, "control="),
              ElementsAre("control=Start Voice count=1 enabled=true",
                          "control=Send count=0 enabled=", "control=Add files and more count=1 enabled=true"));
  EXPECT_EQ(all.back(), "known_empty_attachment_shape=true");
  // Names lines only for the editor (and static texts inside it, here none).
  const auto names = linesStartingWith(report, "node=composer");
  // The prefix covers the region and everything below it, so a total of 1 shows that no second
  // node got a names line.
  int nameLines = 0;
  for (const auto& line : names) nameLines += line.find("attribute_names_status=") != std::string::npos;
  EXPECT_EQ(nameLines, 1);

  // The remembered page is what a later file panel report needs. Unlike the stability report, this
  // one leaves no trace in the history.
  ASSERT_TRUE(sender.kept().lastInspectedPage);
  EXPECT_EQ(sender.kept().lastInspectedPage->pid, dia.pid());
  EXPECT_FALSE(sender.kept().activeTrace);
  EXPECT_TRUE(sender.kept().traceHistory.empty());
  EXPECT_EQ(desktop.applications().frontmostApplication()->pid, kelvoApp->pid);
  expectNothingChanged();
}

TEST_F(ReadOnlyReportTest, TheQuestionLineComparesWithoutShowingTheText) {
  dia.setEditorText("Where is main?");
  // The tab must be empty to be identified; the editor report reads what it holds.
  EXPECT_EQ(failureOf([&] { sender.inspectComposerWithoutChanges(std::string("Where is main?")); }),
            failureOf([&] { sender.inspectComposerWithoutChanges(std::nullopt); }));

  dia.setEditorText("");
  struct Case {
    std::optional<std::string> expected;
    std::optional<std::string> line;
  };
  // No question and an empty question both leave the line out. A single space counts as a
  // question: it is not trimmed, has length 1 and differs from the empty editor, hence false.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {std::string(), std::nullopt},
                                         {std::string(" "), "prepared_question_exact=false expected_utf16_length=1"}}) {
    const std::string report = sender.inspectComposerWithoutChanges(c.expected);
    const auto found = linesStartingWith(report, "prepared_question_exact");
    if (c.line) {
      EXPECT_THAT(found, ElementsAre(*c.line));
    } else {
      EXPECT_TRUE(found.empty());
    }
  }
}

TEST_F(ReadOnlyReportTest, TheUploadMenuIsDescribedWithoutPressingIt) {
  openUploadMenu();
  const std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  const auto upload = linesStartingWith(report, "upload_");
  ASSERT_GE(upload.size(), 3u);
  EXPECT_EQ(upload[0], "upload_menu_candidates=1");
  // Status -25205 is the accessibility API's code for an unsupported attribute. The item carries
  // its label in the description alone, so title and help are unavailable while the description is
  // recognised.
  EXPECT_EQ(upload[1],
            "upload_candidate=0 title_status=-25205 title_kind=unavailable description_status=0 "
            "description_kind=upload_combined help_status=-25205 help_kind=unavailable actions_status=0 "
            "supports_press=true enabled_status=0 enabled=true in_same_web=true in_same_window=true");
  EXPECT_THAT(report, HasSubstr("\nnode=upload_0 role=AXButton "));
  EXPECT_THAT(report, HasSubstr("\nnode=upload_0 attribute_names_status=0 "));
  const auto climb = linesStartingWith(report, "upload_parent_depth=");
  // The climb goes from the button at depth 0 up to the window at depth 3 and ends there. Each
  // flag is true just at the depth that is the web area or the window itself, not at the levels
  // below it.
  ASSERT_EQ(climb.size(), 4u);
  EXPECT_EQ(climb[0], "upload_parent_depth=0 role=AXButton status=0 is_same_web=false is_same_window=false");
  EXPECT_EQ(climb[2], "upload_parent_depth=2 role=AXWebArea status=0 is_same_web=true is_same_window=false");
  EXPECT_EQ(climb[3], "upload_parent_depth=3 role=AXWindow status=0 is_same_web=false is_same_window=true");
  // Pressing the item would have opened the file panel, so a closed panel shows that it was
  // described without being used.
  EXPECT_FALSE(dia.panelOpen());
  expectNothingChanged();
}

TEST_F(ReadOnlyReportTest, FiveCandidatesAreCountedAndFourDescribed) {
  SimElement& menu = dia.webArea().addChild("AXMenu");
  for (int i = 0; i < 5; ++i) {
    menu.addChild("AXMenuItem").addChild("AXStaticText").set("AXValue", "Upload from computer");
  }
  const std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  // The newlines on both sides make this the whole line, so a count such as 50 could not pass for
  // 5.
  EXPECT_THAT(report, HasSubstr("\nupload_menu_candidates=5\n"));
  EXPECT_EQ(linesStartingWith(report, "upload_candidate=").size(), 4u);
  // Candidates are numbered from 0, so upload_3 is the fourth and last one described.
  EXPECT_THAT(report, HasSubstr("\nnode=upload_3 role=AXMenuItem "));
  // The label sits in the child text; the item itself is the candidate, and the text gets names.
  EXPECT_THAT(report, HasSubstr("\nnode=upload_0.0 attribute_names_status=0 "));
}

TEST_F(ReadOnlyReportTest, AFailedRoleReadInTheWindowOnlyBlanksTheUploadPart) {
  // Read by the page identification's walk and the search's walk; the search's own read fails.
  SimElement& odd = dia.window().addChild("AXGroup");
  int reads = 0;
  odd.onRead("AXRole", [&reads]() -> platform::AXRead {
    ++reads;
    // The first two role reads must succeed for the page to be found and the window walked. The
    // number depends on how many reads come before the search's own, so it has to follow any
    // change in that order.
    if (reads == 3) return {ax::failure, std::nullopt};
    return {ax::success, AXValue::string("AXGroup")};
  });
  const std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  // The prefix fits both the candidates line and this one, so finding a single line shows that
  // unknown replaces the count instead of standing beside it.
  EXPECT_THAT(linesStartingWith(report, "upload_menu"), ElementsAre("upload_menu_read=unknown"));
  EXPECT_THAT(report, EndsWith("known_empty_attachment_shape=true"));
  // The three control lines are still there, as is the closing shape line: one unreadable role
  // elsewhere in the window does not cost the rest of the report.
  EXPECT_EQ(linesStartingWith(report, "control=").size(), 3u);
}

TEST_F(ReadOnlyReportTest, AnEditorThatChangesWhileBeingReadIsReported) {
  // The user types while the region is being listed.
  SimElement* dictate = test::findElement(dia.region(), "AXDescription", "Dictate");
  ASSERT_TRUE(dictate);
  bool typed = false;
  // The hook serves as a clock. It flips the flag in the middle of the listing, after the editor
  // has been read as empty, so a later read of the editor sees "x". Both hooks refer to the local
  // flag and must not run once the test has returned.
  dictate->onRead("AXPlaceholderValue", [&]() -> platform::AXRead {  // read only by the listing
    typed = true;
    return {ax::attributeUnsupported, std::nullopt};
  });
  dia.editor().onRead("AXValue", [&]() -> platform::AXRead {
    return {ax::success, AXValue::string(typed ? "x" : "")};
  });
  EXPECT_EQ(failureOf([&] { sender.inspectComposerWithoutChanges(std::nullopt); }),
            "The editor changed during inspection. No content or UI was changed.");
  // A failed inspection must not leave a page behind, or the file panel report could start from a
  // tab whose editor was changing.
  EXPECT_FALSE(sender.kept().lastInspectedPage);

  desktop.permissions().setAccessibilityTrusted(false);
  EXPECT_EQ(failureOf([&] { sender.inspectComposerWithoutChanges(std::nullopt); }),
            "Check Kelvo’s accessibility permission.");
}

// The region's listing in the editor report stops at 128 nodes and ten levels below the region.
TEST_F(ReadOnlyReportTest, TheRegionListingVisitsAtMost128NodesAndTenLevels) {
  // One group with 199 buttons makes 200 nodes, more than the 128 the listing takes, while staying
  // two levels deep. The width limit alone is tested here.
  SimElement& wide = dia.region().addChild("AXGroup");
  for (int i = 0; i < 199; ++i) wide.addChild("AXButton");
  // The group was added last, so its place among the region's children is their number minus one.
  // The path is built from that and does not depend on how many children the fake starts with.
  const std::string wideIndex = std::to_string(dia.region().children().size() - 1);
  std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  EXPECT_EQ(regionListing(report).size(), 128u);
  EXPECT_THAT(linesStartingWith(report, "tree_nodes="),
              ::testing::Contains("tree_nodes=128 max_nodes=128 max_depth=10 truncated=true read_failures=0"));
  EXPECT_THAT(report, HasSubstr("\nnode=composer." + wideIndex + ".0 role=AXButton role_status=0 "));
  // Taken out again so that the next report is cut short by depth and not by the number of nodes.
  wide.remove();

  SimElement* node = &dia.region().addChild("AXGroup");
  const std::string deepIndex = std::to_string(dia.region().children().size() - 1);
  for (int i = 0; i < 11; ++i) node = &node->addChild("AXGroup");  // 12 levels below the region
  report = sender.inspectComposerWithoutChanges(std::nullopt);
  // The group directly under the region is level one, and the nine steps of ".0" lead to level
  // ten. That node is listed and its child at level eleven is not.
  std::string tenth = "node=composer." + deepIndex;
  for (int i = 0; i < 9; ++i) tenth += ".0";
  EXPECT_THAT(report, HasSubstr("\n" + tenth + " role=AXGroup "));
  EXPECT_THAT(report, Not(HasSubstr("\n" + tenth + ".0 ")));
  const auto listed = regionListing(report).size();
  // truncated=true now comes from the depth limit. The total must equal the lines actually listed,
  // so nodes that were cut off are not counted.
  EXPECT_THAT(linesStartingWith(report, "tree_nodes="),
              ::testing::Contains("tree_nodes=" + std::to_string(listed) +
                                  " max_nodes=128 max_depth=10 truncated=true read_failures=0"));
}

// Failed reads are counted; attribute names are listed only for the editor and the texts inside
// it; no text of the page shows.
TEST_F(ReadOnlyReportTest, TheRegionListingCountsFailedReadsAndNamesOnlyTheEditorAndItsTexts) {
  dia.setEditorText("private text");
  dia.editor().addChild("AXStaticText").set("AXValue", "Ask ChatGPT\n");
  SimElement& broken = dia.region().addChild("AXImage");
  // A title that fails to be read is set beside a description that works, to show that one failed
  // attribute does not drop the node or its other fields.
  broken.setStatus("AXTitle", ax::failure).set("AXDescription", "Send");
  const std::string brokenPath = "node=composer." + std::to_string(dia.region().children().size() - 1);
  dia.region().addChild("AXStaticText").set("AXValue", "outside");
  const std::string outsidePath = "node=composer." + std::to_string(dia.region().children().size() - 1);

  const std::string report = sender.inspectComposerWithoutChanges(std::nullopt);
  // The space at the end keeps this to the editor node and leaves out its child composer.0.0.
  const auto editor = linesStartingWith(report, "node=composer.0 ");
  ASSERT_EQ(editor.size(), 2u) << report;
  EXPECT_THAT(editor[0], StartsWith("node=composer.0 role=AXTextArea role_status=0 "));
  // The editor's own text is 12 UTF-16 units long and unknown, so its length is shown and its
  // content is not. The description is the known prompt and may be named.
  EXPECT_THAT(editor[0], HasSubstr(" value_status=0 value_kind=other_redacted utf16_length=12 title_kind=unavailable "
                                   "description_kind=prompt_literal "));
  EXPECT_THAT(editor[0], EndsWith(" children_status=0 children=1"));
  EXPECT_THAT(editor[1], StartsWith("node=composer.0 attribute_names_status=0 attribute_names="));
  EXPECT_THAT(editor[1], HasSubstr("AXDescription"));
  EXPECT_THAT(editor[1], HasSubstr(" parameterized_names_status=0 parameterized_names="));
  const auto text = linesStartingWith(report, "node=composer.0.0 ");
  ASSERT_EQ(text.size(), 2u);
  EXPECT_THAT(text[0], StartsWith("node=composer.0.0 role=AXStaticText "));
  EXPECT_THAT(text[0], HasSubstr(" value_kind=prompt_with_LF utf16_length=12 "));
  EXPECT_THAT(text[1], StartsWith("node=composer.0.0 attribute_names_status=0 "));
  const auto image = linesStartingWith(report, brokenPath + " ");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_THAT(image[0], HasSubstr(" role=AXImage "));
  EXPECT_THAT(image[0], HasSubstr(" title_kind=unavailable description_kind=control_send "));
  // A static text outside the editor gets no names line.
  const auto outside = linesStartingWith(report, outsidePath + " ");
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_THAT(outside[0], HasSubstr(" role=AXStaticText "));
  // The count is 1 for the image's title alone. Attributes that a node simply does not have, such
  // as the editor's title, are unavailable but do not count as failures.
  EXPECT_THAT(linesStartingWith(report, "tree_nodes=").front(),
              "tree_nodes=" + std::to_string(regionListing(report).size()) +
                  " max_nodes=128 max_depth=10 truncated=false read_failures=1");
  // Each word comes from a text put on the page above, one inside the editor and one beside it, so
  // neither may turn up anywhere in the report.
  EXPECT_EQ(report.find("private"), std::string::npos);
  EXPECT_EQ(report.find("outside"), std::string::npos);
}

// ---------------------------------------------------------------- the stability report

TEST_F(ReadOnlyReportTest, TheStabilityReportCarriesEveryTraceAndRemembersThePage) {
  auto first = run(sender.inspectPageStabilityWithoutChanges());
  ASSERT_TRUE(first.isDone());
  const std::string report = first.result();
  EXPECT_THAT(report, HasSubstr("kind=pageStability"));
  EXPECT_THAT(report, EndsWith("outcome=succeeded phase=initialPage"));
  ASSERT_TRUE(sender.kept().lastInspectedPage);
  EXPECT_FALSE(sender.kept().activeTrace);
  EXPECT_EQ(sender.kept().traceHistory.size(), 1u);

  for (int i = 0; i < 3; ++i) run(sender.inspectPageStabilityWithoutChanges());
  ASSERT_EQ(sender.kept().traceHistory.size(), 4u);
  // The history is full with 1 + 3 = 4 traces. The fifth report still carries all four together
  // with its own, which makes five blocks, and afterwards the history is back at four.
  const std::string fifth = run(sender.inspectPageStabilityWithoutChanges()).result();
  std::size_t blocks = 0;
  // Stepping on by one character after a match keeps the search from finding the same block again.
  for (std::size_t at = 0; (at = fifth.find("kind=pageStability", at)) != std::string::npos; ++at) ++blocks;
  EXPECT_EQ(blocks, 5u);
  EXPECT_EQ(sender.kept().traceHistory.size(), 4u);
  EXPECT_EQ(desktop.applications().frontmostApplication()->pid, kelvoApp->pid);
  expectNothingChanged();
}

TEST_F(ReadOnlyReportTest, AStabilityReportOnATabThatNeverGetsReadyEndsWithTheWaitsSentence) {
  dia.webArea().set("AXRole", "AXGroup");  // no page shows
  auto handle = run(sender.inspectPageStabilityWithoutChanges());
  ASSERT_TRUE(handle.isDone());
  const std::string report = handle.result();
  // The wait's failure is returned as text and not thrown: the trace comes first, then a blank
  // line, then the sentence.
  EXPECT_THAT(report, HasSubstr("outcome=stopped phase=initialPage\n\nChatGPT did not become ready in the same Dia "
                                "window in time. No content was changed."));
  EXPECT_FALSE(sender.kept().lastInspectedPage);
  EXPECT_FALSE(sender.kept().activeTrace);
}

TEST_F(ReadOnlyReportTest, AStabilityReportIsRefusedWhileAnotherOperationRuns) {
  auto sending = spawn(sender.send(archive, "Where is main?"));
  // The send counts as running once it has an active trace, so the clock is moved just that far
  // before the second operation is tried.
  executor.runUntil([&] { return sender.kept().activeTrace != nullptr; }, 1s);
  ASSERT_TRUE(sender.kept().activeTrace);
  // The limit of 1 ms keeps the send unfinished while the refusal is checked; a longer run could
  // let it end and the report would then be allowed.
  auto refused = run(sender.inspectPageStabilityWithoutChanges(), 1ms);
  EXPECT_TRUE(refused.failedWith<ChatGPTOperationFailure>());
  EXPECT_EQ(failureOf([&] { refused.result(); }),
            "Another operation is running, or accessibility permission could not be verified.");
  executor.runUntil([&] { return sending.isDone(); }, 200s);
  // The refused report must not disturb the send, which still ends without a failure.
  EXPECT_NO_THROW(sending.result());
  desktop.permissions().setAccessibilityTrusted(false);
  // The same sentence covers both reasons, so with the send finished this second refusal can come
  // only from the missing permission.
  EXPECT_EQ(failureOf([&] { run(sender.inspectPageStabilityWithoutChanges()).result(); }),
            "Another operation is running, or accessibility permission could not be verified.");
  EXPECT_EQ(sender.kept().traceHistory.size(), 1u);  // only the send
}

// ---------------------------------------------------------------- the file panel report

TEST_F(ReadOnlyReportTest, TheFilePanelReportNeedsAnEarlierEditorReportOfALiveDia) {
  const std::string first = "Inspect the editor in the same Dia tab first. The UI was not changed.";
  // The one sentence answers three cases: no earlier inspection, no permission, and a Dia that has
  // ended.
  EXPECT_EQ(failureOf([&] { sender.inspectFilePanelWithoutChanges(archive); }), first);
  sender.inspectComposerWithoutChanges(std::nullopt);
  desktop.permissions().setAccessibilityTrusted(false);
  EXPECT_EQ(failureOf([&] { sender.inspectFilePanelWithoutChanges(archive); }), first);
  // Given back before Dia is ended, so that the last refusal is due to the ended process alone.
  desktop.permissions().setAccessibilityTrusted(true);
  desktop.terminate(dia.pid());
  EXPECT_EQ(failureOf([&] { sender.inspectFilePanelWithoutChanges(archive); }), first);
}

TEST_F(ReadOnlyReportTest, WithoutAPanelOnlyTheFirstLinesAndTheCounts) {
  sender.inspectComposerWithoutChanges(std::nullopt);
  // The whole report is compared, so an additional line about a panel that does not exist would
  // fail the test.
  EXPECT_EQ(sender.inspectFilePanelWithoutChanges(archive),
            "ChatGPT file picker diagnostics (read only, no names or paths)\n"
            "panel_count=0 focused_window_is_original=true\n"
            "original_web_within_original_window=true\n"
            "go_to_count=0 path_fields=0");
}

TEST_F(ReadOnlyReportTest, TheGoToSheetAndItsPathAreDescribedWithoutNames) {
  // Has to come before the panel is opened and Dia comes forward: the later report measures
  // everything against the window and page remembered here.
  sender.inspectComposerWithoutChanges(std::nullopt);
  openPanel();
  openGoTo();
  const std::string zip = archive.fileURL.string();
  pathField()->set("AXValue", AXValue::string(zip));

  const std::string report = sender.inspectFilePanelWithoutChanges(archive);
  const auto all = lines(report);
  EXPECT_EQ(all[1], "panel_count=1 focused_window_is_original=true");
  EXPECT_EQ(all[3], "panel_within_original_window=true");
  EXPECT_EQ(all[4], "focus_within_panel=true");
  EXPECT_THAT(all[5], StartsWith("panel_parent_depth=0 role=AXSheet role_status=0 id_kind=open-panel id_status=0 "
                                 "is_original_window=false"));
  EXPECT_THAT(report, HasSubstr("\ngo_to_count=1 path_fields=1\n"));
  EXPECT_THAT(report, HasSubstr("\npath_value_status=0 expected_path_match=true path_focus=true "
                                "path_within_original=true settable_status=0 settable=true\n"));
  const auto climb = linesStartingWith(report, "path_parent_depth=");
  ASSERT_GE(climb.size(), 4u);
  // The climb runs from the field through the Go to Folder sheet and the file panel to the window.
  // The retained panel and the original window are each marked at a single depth, which ties the
  // field to this panel in this window.
  EXPECT_EQ(climb[0],
            "path_parent_depth=0 role=AXTextField role_status=0 id_kind=PathTextField "
            "is_original_window=false is_retained_panel=false");
  EXPECT_EQ(climb[1],
            "path_parent_depth=1 role=AXSheet role_status=0 id_kind=GoToWindow "
            "is_original_window=false is_retained_panel=false");
  EXPECT_EQ(climb[2],
            "path_parent_depth=2 role=AXSheet role_status=0 id_kind=open-panel "
            "is_original_window=false is_retained_panel=true");
  EXPECT_EQ(climb[3],
            "path_parent_depth=3 role=AXWindow role_status=0 id_kind=unavailable "
            "is_original_window=true is_retained_panel=false");
  // The selected rows are left out while the Go to Folder sheet is open; the next test closes it
  // and gets them.
  EXPECT_THAT(report, Not(HasSubstr("selected_rows")));
  EXPECT_EQ(report.find(zip), std::string::npos);
  EXPECT_EQ(report.find(archive.fileURL.filename().string()), std::string::npos);

  // Any other text does not match; without an archive the match is unknown.
  pathField()->set("AXValue", AXValue::string(zip + "x"));
  EXPECT_THAT(sender.inspectFilePanelWithoutChanges(archive), HasSubstr(" expected_path_match=false "));
  EXPECT_THAT(sender.inspectFilePanelWithoutChanges(std::nullopt), HasSubstr(" expected_path_match=unknown "));
  expectNothingChanged();
  // The field still holds the last text typed by the test, so the reports read it without writing
  // it back.
  EXPECT_EQ(pathField()->string("AXValue"), zip + "x");
}

TEST_F(ReadOnlyReportTest, TheSelectionIsCountedAndCheckedAsTheAttachingPhaseWould) {
  sender.inspectComposerWithoutChanges(std::nullopt);
  openPanel();
  selectFile(archive.fileURL.string());
  // With the sheet still open the report would describe the path and not the selection, so the
  // lines below depend on it being closed.
  ASSERT_FALSE(pathField());

  std::string report = sender.inspectFilePanelWithoutChanges(archive);
  EXPECT_THAT(report, EndsWith("\nselected_rows=1 unread_row_selection=0 selected_file_urls=1 unread_selected_urls=0\n"
                               "production_selected_file_check=true"));
  EXPECT_THAT(sender.inspectFilePanelWithoutChanges(std::nullopt),
              EndsWith("\nproduction_selected_file_check=unknown_no_prepared_archive"));
  ChatGPTRepositoryArchive other = archive;
  // Only the address differs from the prepared archive, which is enough to turn the check from
  // true to false.
  other.fileURL = archive.fileURL.parent_path() / "other.zip";
  EXPECT_THAT(sender.inspectFilePanelWithoutChanges(other), EndsWith("\nproduction_selected_file_check=false"));

  // Rows whose state or address cannot be read are counted as such.
  SimElement* list = test::findElement(dia.window(), "AXRole", "AXOutline");
  ASSERT_TRUE(list);
  // This row's selected state cannot be read, so it goes to unread_row_selection and not to
  // selected_rows.
  list->addChild("AXRow").setStatus("AXSelected", ax::failure).addChild("AXTextField");
  SimElement& stringRow = list->addChild("AXRow");
  stringRow.set("AXSelected", AXValue::boolean(true));
  // The address is given as a string and not as a URL value, and it is still counted as a file
  // address. The text in the next field is no address and counts as unread.
  stringRow.addChild("AXTextField").set("AXURL", AXValue::string(url::fileURL(archive.fileURL.string())));
  stringRow.addChild("AXTextField").set("AXURL", AXValue::string("not a url"));
  report = sender.inspectFilePanelWithoutChanges(archive);
  // The selected rows are the archive's own and the new one, 1 + 1 = 2, and so are the readable
  // addresses. The check is false although the archive's address is among them.
  EXPECT_THAT(report, EndsWith("\nselected_rows=2 unread_row_selection=1 selected_file_urls=2 unread_selected_urls=1\n"
                               "production_selected_file_check=false"));
  expectNothingChanged();
}

TEST_F(ReadOnlyReportTest, TwoPanelsAreNotAnalysed) {
  sender.inspectComposerWithoutChanges(std::nullopt);
  openPanel();
  // A second sheet with the panel's identifier is enough to make the choice unclear. The report
  // then gives the count and the path totals and describes neither panel.
  dia.window().addChild("AXSheet").set("AXIdentifier", "open-panel");
  const std::string report = sender.inspectFilePanelWithoutChanges(archive);
  EXPECT_THAT(report, HasSubstr("\npanel_count=2 "));
  EXPECT_THAT(report, Not(HasSubstr("panel_within_original_window")));
  EXPECT_THAT(report, EndsWith("\ngo_to_count=0 path_fields=0"));
}

}}  // namespace
