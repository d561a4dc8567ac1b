// Finding the ChatGPT page in Dia and the bounded reads it relies on, through the stability
// inspection and the connection check against the fake Dia.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeDia.h"

using namespace kelvo;
using namespace std::chrono_literals;
using platform::AXValue;
using platform::sim::SimElement;
using ::testing::HasSubstr;
using Sender = ChatGPTBrowserSender;

namespace { namespace KELVO_UNITY_ID {

std::size_t subtreeSize(const SimElement& root) {
  std::size_t size = 1;
  for (const auto& child : root.children()) size += subtreeSize(*child);
  return size;
}

class PageTest : public ::testing::Test {
 public:
  PageTest() { dia.bringToFront(); }

  // The waiting identification, as the stability inspection runs it: the failure's sentence, or
  // "" when the page was found and the inspection went through. Keeps the inspection's trace.
  std::string waitForPage(Duration limit = 10s) {
    auto handle = spawn(sender.inspectPageStabilityWithoutChanges());
    executor.runUntil([&] { return handle.isDone(); }, limit);
    if (!handle.isDone()) return "not done";
    const std::string all = handle.result();
    report = sender.kept().traceHistory.back()->report();
    if (all.ends_with("outcome=succeeded phase=initialPage")) return "";
    return all.substr(all.rfind("\n\n") + 2);
  }

  // The finished connection check.
  TaskHandle<std::string> connect() {
    auto handle = spawn(sender.checkConnection());
    executor.runUntil([&] { return handle.isDone(); }, 10s);
    return handle;
  }
  // Its failure's sentence, or "" when it passed.
  static std::string sentence(const TaskHandle<std::string>& handle) {
    try {
      handle.result();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  test::FakeDia dia{desktop};
  Sender sender;
  std::string report;
};

TEST_F(PageTest, OnlyTheEmptyStartPageOnTheChatGPTHostIsTaken) {
  struct Case {
    std::string url;
    std::string failure;
  };
  const std::string unidentified = "Couldn't uniquely identify the displayed ChatGPT tab. caller=selectedBrowser ";
  for (const Case& c : {Case{"https://chatgpt.com/", ""},
                        Case{"https://example.com/", unidentified + "web_areas=1 url_status=0 url_kind=otherHost"},
                        Case{"https://ChatGPT.com/", unidentified + "web_areas=1 url_status=0 url_kind=otherHost"},
                        Case{"http://chatgpt.com/", unidentified + "web_areas=1 url_status=0 url_kind=invalid"},
                        Case{"https://user@chatgpt.com/", unidentified + "web_areas=1 url_status=0 url_kind=invalid"},
                        Case{"https://chatgpt.com/c/123",
                             "Select an empty ChatGPT tab in Dia. Existing conversations will not be edited."},
                        Case{"https://chatgpt.com/?model=x",
                             "Select an empty ChatGPT tab in Dia. Existing conversations will not be edited."}}) {
    dia.navigate(c.url);
    EXPECT_EQ(waitForPage(), c.failure) << c.url;
  }
  EXPECT_EQ(ChatGPTPageAddress::classifyURL("https://chatgpt.com/gpts"), ChatGPTDeliveryTrace::URLKind::otherChatGPT);
}

TEST_F(PageTest, TwoWebAreasAreNeverGuessedBetween) {
  dia.window().addChild("AXWebArea").set("AXURL", AXValue::url("https://chatgpt.com/"));
  EXPECT_EQ(waitForPage(),
            "Couldn't uniquely identify the displayed ChatGPT tab. caller=selectedBrowser web_areas=2 "
            "url_status=not_read url_kind=notRead");
}

TEST_F(PageTest, AFreshTabIsWaitedForWithinFiveSeconds) {
  dia.webArea().set("AXRole", "AXGroup");  // the tab shows no page yet
  postAfter(1s, [this] { dia.webArea().set("AXRole", "AXWebArea"); });
  EXPECT_EQ(waitForPage(), "");
  EXPECT_THAT(report, HasSubstr("initial_read_attempt=6"));
  EXPECT_THAT(report, HasSubstr("url_kind=root"));

  dia.webArea().set("AXRole", "AXGroup");
  EXPECT_EQ(waitForPage(), "ChatGPT did not become ready in the same Dia window in time. No content was changed.");
}

TEST_F(PageTest, TheWaitStopsOnAnUnknownRoleAChangedWindowOrNoSingleDia) {
  dia.webArea().set("AXRole", "AXGroup");
  SimElement& unknown = dia.window().addChild("AXGroup");
  unknown.setStatus("AXRole", platform::ax::noValue);
  EXPECT_EQ(waitForPage(), "Stopped waiting because the view role is unknown. No content was changed.");

  unknown.remove();
  postAfter(500ms, [this] { dia.focusOtherWindow(); });
  EXPECT_EQ(waitForPage(),
            "The foreground app or selected Dia window changed during preparation. No content was changed.");

  desktop.addApplication(Sender::browserBundleID, "Dia");
  EXPECT_EQ(waitForPage(), "Couldn't uniquely verify the running Dia instance.");
}

TEST_F(PageTest, TheWindowsWalkStopsAtItsNodeLimit) {
  SimElement& filler = dia.window().addChild("AXGroup");
  while (subtreeSize(dia.window()) < Sender::walkLimit) filler.addChild("AXStaticText");
  EXPECT_EQ(waitForPage(), "");
  filler.addChild("AXStaticText");
  EXPECT_EQ(waitForPage(), "Couldn't fully verify the view structure.");
  EXPECT_THAT(report, HasSubstr(" ax_attribute=children status=unknown truncated=true"));
  EXPECT_THAT(report,
              HasSubstr(" web_areas=unknown url_status=not_read url_kind=notRead same_web=unknown truncated=true"));
}

// A button's labels are texts: an empty or absent one passes, one that is not a text or cannot be
// read stops the check, and a read is given up after its time-out rather than waited for.
TEST_F(PageTest, LabelReadsTellAnAbsentTextFromAFailedOne) {
  SimElement& button = dia.webArea().addChild("AXButton");
  button.set("AXTitle", "").setStatus("AXHelp", platform::ax::attributeUnsupported).set("AXDescription", "Other");
  EXPECT_EQ(sentence(connect()), "");
  button.set("AXDescription", AXValue::number(1));
  EXPECT_EQ(sentence(connect()), "Couldn't verify the text attribute type.");
  button.setStatus("AXDescription", platform::ax::apiDisabled);
  EXPECT_TRUE(connect().failedWith<ChatGPTAXReadFailure>());

  button.set("AXDescription", "Other").setDelay("AXTitle", 100ms);
  EXPECT_EQ(sentence(connect()), "");
  button.setDelay("AXTitle", 200ms);  // past the 0.15 s a read may take
  EXPECT_TRUE(connect().failedWith<ChatGPTAXReadFailure>());
}

// The editor region is copied for the shape rules: a label is a non-empty text, a group's value is
// kept, and a label that is not a text stops the check.
TEST_F(PageTest, TheRegionsShapeCopyTakesNonEmptyLabelsAndGroupValues) {
  SimElement& group = dia.region().addChild("AXGroup");
  group.set("AXTitle", "").set("AXDescription", "");
  EXPECT_EQ(sentence(connect()), "");
  group.set("AXValue", "group value");
  EXPECT_EQ(sentence(connect()), ChatGPTComposerShape::mismatchMessage);
  group.set("AXValue", "").set("AXTitle", AXValue::number(3));
  EXPECT_EQ(sentence(connect()), "Couldn't verify the text attribute type.");
}

TEST_F(PageTest, TheRegionsShapeCopyStopsAtItsBudget) {
  SimElement& filler = dia.region().addChild("AXGroup");
  while (subtreeSize(dia.region()) < static_cast<std::size_t>(Sender::shapeBudget)) filler.addChild("AXGroup");
  EXPECT_EQ(sentence(connect()), "");
  filler.addChild("AXGroup");
  EXPECT_EQ(sentence(connect()), "Couldn't read the entire attachment region.");
}

TEST(ChatGPTControlActivation, ClicksOnlyTheCentreOfAControlInsideItsWindow) {
  using platform::AXRect;
  const AXRect window{{0, 0}, {100, 100}};
  EXPECT_EQ(ChatGPTControlActivation::pointerPoint(AXRect{{10, 20}, {10, 10}}, window), (platform::AXPoint{15, 25}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const AXRect& control : {AXRect{{95, 0}, {10, 10}}, AXRect{{10, 10}, {0, 10}}, AXRect{{nan, 10}, {5, 5}}}) {
    EXPECT_THROW(ChatGPTControlActivation::pointerPoint(control, window), RelaySendError);
  }
  EXPECT_THROW(ChatGPTControlActivation::pointerPoint(AXRect{{10, 10}, {5, 5}}, AXRect{{0, 0}, {0, 100}}),
               RelaySendError);
}

}}  // namespace
