// Reading the Claude window, its Claude Code page and the composer, against the fake Claude app.

#include <gtest/gtest.h>

#include "ClaudeTestSupport.h"

using namespace kelvo;
using namespace kelvo::test;
using namespace std::chrono_literals;
using platform::AXElement;
using platform::AXValue;
using Sender = ClaudeDesktopRelaySender;

namespace { namespace KELVO_UNITY_ID {

// Held as a std::string, so that comparing it with what failureText returns compares the
// characters.
const std::string verification(Sender::editorVerificationMessage);

// The members depend on their order: desk must exist before id can add a conversation to its
// Claude, and path is built from id.
struct PageReading : ::testing::Test {
  ClaudeDesk desk;
  std::string id = desk.claude.addConversation();
  std::string path = "/epitaxy/" + id;

  PageReading() { desk.claude.show(id); }

  // The expected path is always the fixture's own conversation. Tests change what the fake app
  // shows, not what is asked for.
  Sender::Snapshot read(bool rejectNonEmpty = false, bool details = false) {
    return desk.sender.snapshot(path, details, AXElement(), AXElement(), AXElement(), rejectNonEmpty);
  }
  // A call that returns normally gives "no failure", so a refusal that didn't happen shows up as
  // an unequal text in EXPECT_EQ.
  template <class F>
  std::string failureText(F f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
  std::string readFailure(bool rejectNonEmpty = false, bool details = false) {
    return failureText([&] { read(rejectNonEmpty, details); });
  }
  std::string pathFailure() {
    return failureText([&] { desk.sender.currentCodePagePath(AXElement()); });
  }
};

TEST_F(PageReading, ReadsTheEmptyComposerOfTheShownConversation) {
  // Begun before the read, because the counts checked at the end are recorded in the active
  // attempt.
  desk.sender.attemptHistory().begin("0A1B2C3D-0000-4000-8000-000000000001", now());
  const Sender::Snapshot s = read(true);
  EXPECT_EQ(s.page, desk.claude.webArea().handle());
  EXPECT_EQ(s.editor, desk.claude.editor().handle());
  EXPECT_EQ(s.text, "");
  EXPECT_FALSE(s.sendButton);
  EXPECT_EQ(s.sendEnabledDiagnostic, "No Send button");
  EXPECT_FALSE(s.sendEnabled);
  EXPECT_FALSE(s.hasAttachment);
  EXPECT_FALSE(s.isResponding);
  EXPECT_EQ(s.diagnostics, "");
  const auto* attempt = desk.sender.attemptHistory().active();
  EXPECT_EQ(attempt->pages, 1);
  EXPECT_EQ(attempt->routeMatches, true);
  EXPECT_EQ(attempt->editors, 1);
  // Counted upwards from the editor: the same five levels that the composer shapes test climbs
  // with parent().
  EXPECT_EQ(attempt->parents, 5);
  EXPECT_FALSE(attempt->axFailure);
}

TEST_F(PageReading, DraftsSendStateAttachmentsAndReplies) {
  desk.claude.setDraft("  \n ");
  // The text comes back untrimmed, although the check for a draft ignores white space.
  EXPECT_EQ(read(true).text, "  \n ");  // only white space counts as empty
  desk.claude.setDraft("x");
  EXPECT_EQ(readFailure(true), "Claude has a draft. Nothing was changed.");
  // Without rejectNonEmpty the same draft is no obstacle and is simply read.
  Sender::Snapshot s = read();
  EXPECT_EQ(s.sendButton, desk.claude.sendButton()->handle());
  EXPECT_EQ(s.sendEnabled, true);
  EXPECT_EQ(s.sendEnabledDiagnostic, "true (AX succeeded / Boolean)");
  // A failing status on the enabled state doesn't fail the whole read: the snapshot still arrives,
  // with the status in its diagnostic. A failing AXValue on the editor, tested further down, does
  // end the read.
  desk.claude.setSendEnabledStatus(-25204);
  s = read();
  EXPECT_FALSE(s.sendEnabled);
  EXPECT_EQ(s.sendEnabledDiagnostic, "Unavailable AX=-25204");

  desk.claude.sendButton()->set("AXHelp", "Remove");  // the bare word is no attachment
  EXPECT_FALSE(read().hasAttachment);
  desk.claude.addAttachment("notes.txt");
  EXPECT_TRUE(read().hasAttachment);

  desk.claude.setResponding(true);  // Stop button and a responding node
  s = read();
  EXPECT_TRUE(s.isResponding);
  // Only the node is listed here. The Stop button adds nothing to responseNodes.
  EXPECT_EQ(s.responseNodes.size(), 1u);
}

TEST_F(PageReading, AReplyNodeAloneMarksAReplyInProgress) {
  desk.claude.webArea().addChild("AXStaticText").set("AXValue", "Claude is responding");
  const Sender::Snapshot s = read();
  EXPECT_TRUE(s.isResponding);
  EXPECT_EQ(s.responseNodes.size(), 1u);
}

TEST_F(PageReading, TheRouteOfTheShownPage) {
  desk.sender.attemptHistory().begin("x", now());
  // Kept over the reads below, which overwrite the counts of this one attempt instead of adding to
  // them: codePages goes from 1 to 0 to 2.
  auto* attempt = desk.sender.attemptHistory().active();
  EXPECT_EQ(desk.sender.currentCodePagePath(AXElement()), path);
  EXPECT_EQ(attempt->codePages, 1);
  desk.claude.showNewConversationPage();
  EXPECT_EQ(desk.sender.currentCodePagePath(AXElement()), "/epitaxy");
  desk.claude.showChat();
  // A page outside Claude Code is an answer of its own, not a failure.
  EXPECT_EQ(desk.sender.currentCodePagePath(AXElement()), std::nullopt);
  EXPECT_EQ(attempt->codePages, 0);

  desk.claude.show(id);
  desk.claude.setSecondWebArea(AXValue::null());  // no address: ignored
  EXPECT_EQ(desk.sender.currentCodePagePath(AXElement()), path);
  // The area without an address still counts as a page, though it has no say in the path.
  EXPECT_EQ(attempt->pages, 2);
  // An address of the wrong type is refused, unlike a missing one: the page might be a
  // conversation that can't be told apart.
  desk.claude.setSecondWebArea(AXValue::string("not a url"));
  EXPECT_EQ(pathFailure(), "Couldn't verify the Claude conversation URL type. No message was inserted.");
  // Both areas now show the same path, and that is still refused. The count of 2 is recorded
  // before the failure is thrown.
  desk.claude.setSecondWebArea(AXValue::url("https://claude.ai" + path));
  EXPECT_EQ(pathFailure(), "Multiple Claude Code conversations were found. No message was inserted.");
  EXPECT_EQ(attempt->codePages, 2);
}

TEST_F(PageReading, TheFullReadComparesSchemeAndHostExactly) {
  for (const std::string& address : std::vector<std::string>{"HTTPS://claude.ai" + path, "https://Claude.ai" + path}) {
    desk.claude.setAddress(AXValue::url(address));
    // The path alone is found under either spelling, so a path from here doesn't mean that the
    // full read will accept the page.
    EXPECT_EQ(desk.sender.currentCodePagePath(AXElement()), path) << address;
    EXPECT_EQ(readFailure(),
              "Claude is not displaying the selected destination conversation. No message was inserted.");
  }
}

TEST_F(PageReading, ClaudeMustBeInFront) {
  auto& other = desk.desktop.addApplication("com.example.editor", "Editor");
  desk.desktop.setFrontmost(other.pid);
  EXPECT_EQ(readFailure(), "Claude is not in the foreground. Show the destination conversation before sending.");
  // First with no attempt begun, then with one: the refusal is the same, and only the second call
  // has somewhere to record what was in front.
  EXPECT_EQ(pathFailure(), verification);
  desk.sender.attemptHistory().begin("x", now());
  EXPECT_EQ(pathFailure(), verification);
  EXPECT_EQ(desk.sender.attemptHistory().active()->front, "other");
}

TEST_F(PageReading, WalksAreBoundedNotTruncated) {
  // Measured with the same walk that the limit applies to. With a count of 10 and a limit of 100,
  // the filler group makes 11 and the loop adds 89 more, which is exactly 100.
  const std::size_t count = desk.sender.descendants(desk.claude.window().handle(), 100000).size();
  auto& filler = desk.claude.window().addChild("AXGroup");
  for (std::size_t i = count + 1; i < Sender::pageNodeLimit; ++i) filler.addChild("AXStaticText");
  EXPECT_EQ(desk.sender.descendants(desk.claude.window().handle(), Sender::pageNodeLimit).size(),
            Sender::pageNodeLimit);
  EXPECT_NO_THROW(read());
  // One node over the limit makes the read refuse. It must not go on with a tree that was cut off,
  // where a second editor or button could be missed.
  filler.addChild("AXStaticText");
  EXPECT_EQ(readFailure(), verification);
}

TEST_F(PageReading, ComposerShapesThatCannotBeVerified) {
  platform::sim::SimElement* group = &desk.claude.editor();
  // Five steps up lead to the outermost group that a read without details looks at.
  for (int i = 0; i < 5; ++i) group = group->parent();
  struct Case {
    const char* role;
  } extras[] = {{"AXTextField"}, {"AXDialog"}, {"AXSheet"}, {"AXWebArea"}};
  for (const Case& c : extras) {
    auto& extra = group->addChild(c.role);
    EXPECT_EQ(readFailure(), verification) << c.role;
    // Removed again so that each role is tested alone; otherwise the first extra would explain all
    // later failures.
    extra.remove();
  }
  // The draft comes first because the fake composer has a Send button only when there is text.
  // Without it the added button would be the only one.
  desk.claude.setDraft("x");
  auto& second = group->addChild("AXButton");
  second.set("AXDescription", "Send");
  EXPECT_EQ(readFailure(), verification);  // two Send buttons
  second.remove();
  EXPECT_NO_THROW(read());
}

TEST_F(PageReading, DiagnosticDetailsReadASixthGroupAndReportEachLevel) {
  desk.claude.setDraft("abc");
  const Sender::Snapshot s = read(false, true);
  EXPECT_EQ(std::count(s.diagnostics.begin(), s.diagnostics.end(), '\n'), 5);
  EXPECT_NE(s.diagnostics.find("Ancestor 5: role=AXGroup, element="), std::string::npos);
  EXPECT_NE(s.diagnostics.find(", button=1, Send label=1, Send value=0"), std::string::npos);
  // The diagnostics describe roles and labels. The user's draft must not leak into them.
  EXPECT_EQ(s.diagnostics.find("abc"), std::string::npos);

  platform::sim::SimElement* sixth = &desk.claude.editor();
  for (int i = 0; i < 6; ++i) sixth = sixth->parent();
  // Only a read with details reaches this level, so the wrong role fails that read and leaves the
  // plain one untouched.
  sixth->set("AXRole", "AXList");
  EXPECT_EQ(readFailure(false, true), verification);
  EXPECT_NO_THROW(read(false, false));
}

TEST_F(PageReading, AccessibilityFailuresAreReportedWithTheirStatus) {
  desk.sender.attemptHistory().begin("x", now());
  desk.claude.editor().setStatus("AXValue", -25200);
  EXPECT_EQ(readFailure(), "Couldn't read the Claude view. AX status=-25200. Message content is kept.");
  // The record joins stage, attribute and status. A new attempt starts in the launch stage.
  EXPECT_EQ(desk.sender.attemptHistory().active()->axFailure, "launch:AXValue:-25200");
}

TEST(ClaudeConversationNavigation, TargetsOfDesktopSessionIDs) {
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const auto t = ClaudeConversationNavigation::target("local_" + uuid);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/epitaxy/local_" + uuid);
  EXPECT_EQ(t->url, "claude://claude.ai/epitaxy/local_" + uuid);
  const std::string upper = "local_0A1B2C3D-0000-4000-8000-00000000ABCD";
  // Upper-case digits are accepted and kept as they are, since the path must match the session's
  // own spelling.
  EXPECT_EQ(ClaudeConversationNavigation::target(upper)->path, "/epitaxy/" + upper);
  // In turn: no prefix, a prefix in the wrong case, one digit too many, no UUID, nothing after the
  // prefix, and a further path segment that would lead to another page.
  for (const std::string& bad : std::vector<std::string>{uuid, "LOCAL_" + uuid, "local_" + uuid + "0", "local_x",
                                                         std::string("local_"), "local_" + uuid + "/x"}) {
    EXPECT_FALSE(ClaudeConversationNavigation::target(bad)) << bad;
  }
}

}}  // namespace
