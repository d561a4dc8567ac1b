/*
 * Drives a command-failure notice with its real panel installed and judges it by the panels
 * visible among the application's top-level windows. A test shows a notice, finds the panel
 * through visiblePanels(), then clicks a button or moves the virtual clock on. The notice owns the
 * state and the panel follows it, so some tests check both.
 */
#include "Kelvo/UI/Notice/CommandFailureNoticePanel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include "Platform/ManualExecutor.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/TestPaths.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using namespace std::chrono_literals;
using ui::CommandFailureNoticePanel;

// Hidden panels are left out: one waiting for its deletion may still be listed as a top-level
// widget.
std::vector<CommandFailureNoticePanel*> visiblePanels() {
  std::vector<CommandFailureNoticePanel*> panels;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* p = dynamic_cast<CommandFailureNoticePanel*>(w); p && p->isVisible()) panels.push_back(p);
  }
  return panels;
}

class NoticePanel : public ::testing::Test {
 public:
  NoticePanel() {
    test::offscreenWidgetsApp();
    ui::installCommandFailureNoticePanel(notice);
  }
  ~NoticePanel() override {
    notice.dismiss();
    // Deferred deletions wait for an event loop, which these tests do not run, so they are carried
    // out here before the next test looks for panels.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ManualExecutor executor;
  CommandFailureNotice notice;
};

TEST_F(NoticePanel, ShowsOneFloatingPanelInTheTopRightCorner) {
  notice.show("First failure.", "10:00:00 / Codex / Return", [] {});
  notice.show("Second failure.", "10:00:01 / Codex / Ctrl+Return", [] {});
  const auto panels = visiblePanels();
  ASSERT_EQ(panels.size(), 1u);
  auto* panel = panels.front();
  EXPECT_EQ(panel->messageLabel()->text(), "Second failure.");
  EXPECT_EQ(panel->contextLabel()->text(), QString::fromUtf8("10:00:01 / Codex / Ctrl+Return"));
  EXPECT_EQ(panel->windowTitle(), "Kelvo command stopped");
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(panel->width(), 380);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is one less than the true edge. On an area 800 wide starting at 0, the panel
  // spans 400 to 779, and 779 + 1 = 800 - 20.
  EXPECT_EQ(panel->geometry().right() + 1, area.x() + area.width() - 20);
  EXPECT_EQ(panel->geometry().top(), area.y() + 20);
  panel->grab().save(QString(KELVO_BINARY_DIR) + "/command-failure-notice.png");
}

TEST_F(NoticePanel, LongMessagesWrapAndMakeThePanelTaller) {
  notice.show("Short.", "Codex", [] {});
  const int shortHeight = visiblePanels().front()->height();
  // The 600 letters have no space to break at, so they test that one long word cannot widen the
  // panel.
  notice.show(std::string(600, 'w') + " " + std::string(40, 'x'), "Codex", [] {});
  auto* panel = visiblePanels().front();
  EXPECT_GT(panel->height(), shortHeight);
  EXPECT_EQ(panel->width(), 380);
}

TEST_F(NoticePanel, ViewInKelvoRemovesThePanelBeforeTheAction) {
  bool panelGoneFirst = false;
  // Evaluated inside the action, because afterwards the panel would be gone in either order.
  notice.show("Failure.", "Claude", [&] { panelGoneFirst = visiblePanels().empty() && !notice.isShown(); });
  visiblePanels().front()->detailsButton()->click();
  EXPECT_TRUE(panelGoneFirst);
  EXPECT_TRUE(visiblePanels().empty());
}

TEST_F(NoticePanel, CloseRemovesThePanelWithoutTheAction) {
  bool opened = false;
  notice.show("Failure.", "Claude", [&] { opened = true; });
  visiblePanels().front()->closeButton()->click();
  EXPECT_FALSE(opened);
  EXPECT_TRUE(visiblePanels().empty());
  EXPECT_FALSE(notice.isShown());
}

// The second show at 8 s restarts the twelve seconds: the panel is still there at 16 s and goes at
// 20 s.
TEST_F(NoticePanel, RemovedTwelveSecondsAfterTheLastShow) {
  notice.show("First.", "Codex", [] {});
  executor.advance(8s);
  notice.show("Second.", "Codex", [] {});
  executor.advance(8s);
  EXPECT_EQ(visiblePanels().size(), 1u);
  executor.advance(4s);
  EXPECT_TRUE(visiblePanels().empty());
  notice.dismiss();  // nothing shown: nothing happens
}

}}  // namespace
}  // namespace kelvo::test
