// Finding the ChatGPT page in Dia, and the bounded reads it relies on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"

using namespace kelvo;
using namespace std::chrono_literals;
using platform::AXValue;
using ::testing::HasSubstr;
using Sender = ChatGPTBrowserSender;

namespace {

// A Dia whose focused window is built by each test.
class PageTest : public ::testing::Test {
 public:
  PageTest() {
    dia = &desktop.addApplication(Sender::browserBundleID, "Dia");
    window = &dia->element().addChild("AXWindow");
    dia->element().onRead("AXFocusedWindow", [this] {
      return platform::AXRead{platform::ax::success, AXValue::element(focused ? focused->handle() : window->handle())};
    });
    desktop.setFrontmost(dia->pid);
  }

  platform::sim::SimElement& addWeb(const std::string& url) {
    return window->addChild("AXGroup").addChild("AXWebArea").set("AXURL", AXValue::url(url));
  }

  // The waiting identification; the failure's sentence, or "" when a page was found.
  std::string waitForPage(Duration limit = 10s) {
    auto context = sender.beginOperation(ChatGPTDeliveryTrace::Kind::pageStability);
    auto handle = spawn(sender.selectedBrowserPageWhenReady());
    executor.runUntil([&] { return handle.isDone(); }, limit);
    report = context->record->report();
    sender.finishTrace(context);
    if (!handle.isDone()) return "not done";
    try {
      handle.result();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  platform::sim::SimApplication* dia = nullptr;
  platform::sim::SimElement* window = nullptr;
  platform::sim::SimElement* focused = nullptr;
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
    for (auto children = window->children(); auto& child : children) child->remove();
    addWeb(c.url);
    EXPECT_EQ(waitForPage(), c.failure) << c.url;
  }
  EXPECT_EQ(ChatGPTPageAddress::classifyURL("https://chatgpt.com/gpts"), ChatGPTDeliveryTrace::URLKind::otherChatGPT);
}

TEST_F(PageTest, TwoWebAreasAreNeverGuessedBetween) {
  addWeb("https://chatgpt.com/");
  addWeb("https://chatgpt.com/");
  EXPECT_EQ(waitForPage(),
            "Couldn't uniquely identify the displayed ChatGPT tab. caller=selectedBrowser web_areas=2 "
            "url_status=not_read url_kind=notRead");
}

TEST_F(PageTest, AFreshTabIsWaitedForWithinFiveSeconds) {
  postAfter(1s, [this] { addWeb("https://chatgpt.com/"); });
  EXPECT_EQ(waitForPage(), "");
  EXPECT_THAT(report, HasSubstr("initial_read_attempt=6"));
  EXPECT_THAT(report, HasSubstr("url_kind=root"));

  window->children().front()->remove();
  EXPECT_EQ(waitForPage(), "ChatGPT did not become ready in the same Dia window in time. No content was changed.");
}

TEST_F(PageTest, TheWaitStopsOnAnUnknownRoleAChangedWindowOrNoSingleDia) {
  window->addChild("AXGroup").setStatus("AXRole", platform::ax::noValue);
  EXPECT_EQ(waitForPage(), "Stopped waiting because the view role is unknown. No content was changed.");

  window->children().front()->remove();
  auto& other = dia->element().addChild("AXWindow");
  postAfter(500ms, [this, &other] { focused = &other; });
  EXPECT_EQ(waitForPage(),
            "The foreground app or selected Dia window changed during preparation. No content was changed.");

  focused = nullptr;
  desktop.addApplication(Sender::browserBundleID, "Dia");
  EXPECT_EQ(waitForPage(), "Couldn't uniquely verify the running Dia instance.");
}

TEST_F(PageTest, WalksStopAtTheirNodeLimit) {
  auto& root = window->addChild("AXGroup");
  for (int i = 1; i < 4000; ++i) root.addChild("AXStaticText");
  EXPECT_EQ(sender.descendants(root.handle(), false, true).size(), 4000u);
  root.addChild("AXStaticText");
  auto context = sender.beginOperation(ChatGPTDeliveryTrace::Kind::send);
  try {
    sender.descendants(root.handle(), true, true);
    ADD_FAILURE();
  } catch (const Sender::Failure& f) {
    EXPECT_EQ(f.message(), "Couldn't fully verify the view structure.");
  }
  EXPECT_TRUE(context->pageReadTruncated);
  sender.finishTrace(context);
}

TEST_F(PageTest, ReadsTellAnAbsentValueFromAFailedRead) {
  auto& e = window->addChild("AXButton");
  e.set("AXTitle", "").setStatus("AXHelp", platform::ax::attributeUnsupported).set("AXValue", AXValue::number(1));
  e.setStatus("AXDescription", platform::ax::apiDisabled);
  EXPECT_EQ(sender.checkedString(e.handle(), "AXTitle"), "");
  EXPECT_EQ(sender.checkedString(e.handle(), "AXHelp"), std::nullopt);
  EXPECT_THROW(sender.checkedString(e.handle(), "AXValue"), Sender::Failure);
  EXPECT_THROW(sender.checkedString(e.handle(), "AXDescription"), ChatGPTAXReadFailure);
  // A read without a time-out of its own is bounded all the same.
  auto handle = e.handle();
  (void)sender.checkedString(handle, "AXTitle");
  EXPECT_FLOAT_EQ(handle.messagingTimeout(), 0.15f);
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

}  // namespace
