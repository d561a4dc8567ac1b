// Selecting text in the window's message lists with the keyboard and the mouse: the draft's
// messages and the saved message of a pending transfer, shown whole in pieces. The arrows cross
// messages and pieces a whole character at a time, a copy holds exactly what the message holds,
// keys the lists do not use leave them alone, and a drag ends with its list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::transfer;

const std::string sourceID = "0199cccc-0000-7000-8000-0000000000a1";
const std::string destinationID = "11111111-1111-4111-8111-1111111111a1";

// The window over a real model: a Codex conversation of `messages` and a Claude one, paired; with
// `saved`, a transfer of that text is pending and its saved message is shown.
struct SelectionWindow : ModelFixture {
  std::unique_ptr<KelvoWorkspaceView> view;
  RelayRecords records;

  SelectionWindow(const std::vector<Line>& messages, std::optional<std::string> saved = std::nullopt)
      : ModelFixture(false) {
    test::offscreenWidgetsApp();
    const auto source = referenceOf(home.writeCodex(sourceID, messages), Agent::codex);
    const auto destination =
        referenceOf(home.writeClaude(destinationID, {{"user", "Review please"}, {"assistant", "Reviewed."}}),
                    Agent::claude);
    make();
    view = std::make_unique<KelvoWorkspaceView>(m(), KelvoWorkspaceView::Operations{});
    view->resize(1100, 760);
    view->show();
    pump();
    records.pairs = {RelayPair("P1", source, destination)};
    if (saved) {
      auto pending = transfer("T1", "P1", Agent::codex);
      pending.payload = *saved;
      records.transfers = {pending};
    }
    restoreRelayRecords(home, m(), RelayState(records));
    openDirection(m(), records.pairs[0], Agent::codex);
    pump();
    QApplication::setActiveWindow(view.get());
  }
  ~SelectionWindow() { view.reset(); }

  void pump() {
    for (int i = 0; i < 4; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  ui::KelvoRowList& draft() { return view->panel().messageList(); }
  ui::KelvoRowList& savedMessage() { return view->panel().savedMessage(); }
};

// The top of a row's text (its last line group) in the list's viewport.
int textTop(ui::KelvoRowList& list, int row) {
  const ui::ListRow made = list.rowModel().row(row);
  return list.visualRect(list.rowModel().index(row)).top() +
         list.delegate().groupTop(made, static_cast<int>(made.lines.size()) - 1,
                                  list.delegate().textWidth(list.rowWidth(), made));
}

// Clicks just before the first character of a row's text: the list takes the focus and the caret.
void clickTextStart(ui::KelvoRowList& list, int row) {
  list.scrollTo(list.rowModel().index(row), QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(1, textTop(list, row) + 2));
  ASSERT_TRUE(list.hasFocus());
}

// What Ctrl+C puts on the clipboard, as UTF-8 bytes.
std::string copied(ui::KelvoRowList& list) {
  QGuiApplication::clipboard()->setText("(nothing copied)");
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  return QGuiApplication::clipboard()->text().toStdString();
}

// Presses a key (with Shift when `extend`) until the caret is in the given row; false when it
// never gets there.
bool pressUntilCaretIn(ui::KelvoRowList& list, Qt::Key key, bool extend, std::size_t row, int line) {
  for (int press = 0; press < 1000; ++press) {
    if (list.caretIn(row, line)) return true;
    QTest::keyClick(&list, key, extend ? Qt::ShiftModifier : Qt::NoModifier);
  }
  return list.caretIn(row, line).has_value();
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

// In the draft, Shift and the arrows extend the selection from one message into the next and from
// one piece of a long message into the next, and the copy is the messages' own text.
TEST(RowListSelection, ShiftAndTheArrowsCrossMessagesAndPiecesInTheDraft) {
  std::string longMessage;
  for (int i = 0; longMessage.size() < 10000; ++i) longMessage += "word" + std::to_string(i) + " ";
  SelectionWindow w({{"user", "First message"}, {"assistant", "Second message"}, {"user", longMessage}});
  auto& list = w.draft();
  ASSERT_TRUE(list.isVisible());
  ASSERT_EQ(list.rowModel().rowCount(), 2 + 3);  // the long message in three pieces
  clickTextStart(list, 0);

  // Down on a message's only line goes on into the next message.
  QTest::keyClick(&list, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "First message\n\n");
  QTest::keyClick(&list, Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "First message\n\nSecond message");
  // Right at a message's end goes on to the next message's start.
  QTest::keyClick(&list, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "First message\n\nSecond message\n\n");

  // Down through the long message's first piece into its second, and one character further.
  ASSERT_TRUE(pressUntilCaretIn(list, Qt::Key_Down, true, 3, 0));
  const std::string firstPiece = list.rowModel().made(2).lines.back().text.toStdString();
  ASSERT_TRUE(longMessage.starts_with(firstPiece));
  ASSERT_GT(firstPiece.size(), 2048u);
  EXPECT_EQ(copied(list), "First message\n\nSecond message\n\n" + firstPiece);
  QTest::keyClick(&list, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "First message\n\nSecond message\n\n" + longMessage.substr(0, firstPiece.size() + 1));
  // And back: Up returns into the first piece, Left across the edge into the message above.
  ASSERT_TRUE(pressUntilCaretIn(list, Qt::Key_Up, true, 2, 1));
  ASSERT_TRUE(pressUntilCaretIn(list, Qt::Key_Up, true, 1, 1));
  QTest::keyClick(&list, Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "First message\n\n");
}

// A copy of the saved message is exactly what the message holds, whatever lies at the edge of two
// pieces; Shift and an arrow across the edge select the whole character there; and no piece begins
// with a line break (which would show an empty line the message does not hold).
TEST(RowListSelection, CopiesHoldExactlyWhatTheSavedMessageHolds) {
  const struct {
    const char* name;
    std::string firstPiece;  // the message up to the first piece edge
    std::string rest;
    std::string beforeEdge;  // the character just before the edge
    std::string afterEdge;   // and the one just after it
  } cases[] = {
      {"a line separator", repeated("x", 4093) + "\u2028", "Line two\u2028Line three", "\u2028", "L"},
      {"characters outside the BMP", repeated("x", 4092) + "\U0001F600", "\U00020000 and more", "\U0001F600",
       "\U00020000"},
      {"a combining mark", repeated("x", 4094), "e\u0301 and more", "x", "e\u0301"},
      {"a joined emoji and a flag", repeated("x", 4086) + "\U0001F1EB\U0001F1F7",
       "\U0001F468\u200D\U0001F469 and more", "\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469"},
      {"CR LF", repeated("x", 4095) + "\r\n", "next line", "\r\n", "n"},
      {"no spaces or line breaks", repeated("abcdefghij", 4096), repeated("klmnopqrst", 6000), "f", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.firstPiece + c.rest;
    SelectionWindow w({{"user", "Please check"}}, message);
    auto& list = w.savedMessage();
    ASSERT_TRUE(list.isVisible());
    ASSERT_GE(list.rowModel().rowCount(), 2);
    EXPECT_EQ(list.rowModel().made(0).lines[0].text.toStdString(), c.firstPiece);
    const QString second = list.rowModel().made(1).lines[0].text;
    EXPECT_FALSE(second.startsWith('\n') || second.startsWith('\r') || second.startsWith(QChar::LineSeparator));
    // Nor is the first drawn with its last line break: the next piece's own line stands for it.
    const QString drawn = ui::laidOut(list.rowModel().made(0), 0).text;
    EXPECT_FALSE(drawn.endsWith('\n') || drawn.endsWith('\r') || drawn.endsWith(QChar::LineSeparator));

    // All of it, copied.
    clickTextStart(list, 0);
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(copied(list), message);

    // To the start of the second piece, then Shift+Left over the edge.
    QTest::keyClick(&list, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_TRUE(pressUntilCaretIn(list, Qt::Key_Down, false, 1, 0));
    QTest::keyClick(&list, Qt::Key_Home);
    QTest::keyClick(&list, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(copied(list), c.beforeEdge);
    // Back to the edge, then Shift+Right over it.
    QTest::keyClick(&list, Qt::Key_Right);
    QTest::keyClick(&list, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(copied(list), c.afterEdge);
    QTest::keyClick(&list, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(&list, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(copied(list), c.beforeEdge);
  }
  // Inside a piece too, CR LF is one character to the arrows.
  SelectionWindow w({{"user", "Please check"}}, "one\r\ntwo");
  auto& list = w.savedMessage();
  clickTextStart(list, 0);
  for (int i = 0; i < 4; ++i) QTest::keyClick(&list, Qt::Key_Right, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "one\r\n");
  QTest::keyClick(&list, Qt::Key_Left, Qt::ShiftModifier);
  EXPECT_EQ(copied(list), "one");
}

// End stops before the line break that ends its line, whichever it is and also at the message's
// end, so Shift+End selects the line without it; a paragraph separator starts a line of its own.
TEST(RowListSelection, EndStopsBeforeTheBreakThatEndsItsLine) {
  const struct {
    const char* name;
    std::string message;
    std::string line;  // what Shift+End from the start selects
    int lines;         // the lines it is laid out in
  } cases[] = {
      {"a line feed", "one\ntwo", "one", 2},
      {"the last line's line feed", "only line\n", "only line", 2},
      {"CR LF at the end", "only line\r\n", "only line", 2},
      {"a line separator", "before\u2028after", "before", 2},
      {"a paragraph separator", "PS\u2029after", "PS", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionWindow w({{"user", "Please check"}}, c.message);
    auto& list = w.savedMessage();
    ASSERT_TRUE(list.isVisible());
    QTextLayout layout;
    const ui::ListRow row = list.rowModel().made(0);
    ui::layoutWhole(layout, ui::laidOut(row, 0), list.delegate().textWidth(list.rowWidth(), row));
    EXPECT_EQ(layout.lineCount(), c.lines);
    // And it is measured and drawn in as many lines.
    EXPECT_EQ(ui::shownLines(row.lines[0], list.delegate().textWidth(list.rowWidth(), row)).size(), c.lines);
    clickTextStart(list, 0);
    QTest::keyClick(&list, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(copied(list), c.line);
    QTest::keyClick(&list, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(copied(list), c.line) << "End again stays";
  }
}

// A letter typed into the focused draft changes neither its selection nor its place: with 400
// messages scrolled to the middle, "y" does not jump to the first "You".
TEST(RowListSelection, ATypedKeyLeavesTheSelectionAndThePlace) {
  std::vector<Line> messages;
  for (int i = 0; i < 400; ++i) messages.push_back({i % 2 ? "assistant" : "user", "Message " + std::to_string(i)});
  SelectionWindow w(messages);
  auto& list = w.draft();
  auto* bar = list.verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  w.pump();
  const int row = list.indexAt(QPoint(20, list.viewport()->height() / 2)).row();
  clickTextStart(list, row);
  for (int i = 0; i < 3; ++i) QTest::keyClick(&list, Qt::Key_Right, Qt::ShiftModifier);
  const std::string selected = copied(list);
  ASSERT_EQ(selected.size(), 3u);
  const int place = bar->value();
  ASSERT_GT(place, 0);

  for (const Qt::Key key : {Qt::Key_Y, Qt::Key_M, Qt::Key_Space, Qt::Key_Return}) {
    QTest::keyClick(&list, key);
    w.pump();
    EXPECT_EQ(bar->value(), place) << key;
    EXPECT_EQ(copied(list), selected) << key;
  }
  EXPECT_EQ(w.view->focusWidget(), &list);
}

// A drag held below the saved message scrolls it on by itself; the scrolling stops when the
// transfer is received and the saved message goes mid-drag, and when the button is released over
// another widget.
TEST(RowListSelection, ADragEndsWithItsList) {
  std::string log;
  for (int i = 0; log.size() < 60000; ++i) log += "line " + std::to_string(i) + " of the log\n";
  for (const bool received : {true, false}) {
    SCOPED_TRACE(received ? "received mid-drag" : "released elsewhere");
    SelectionWindow w({{"user", "Please check"}}, log);
    auto& list = w.savedMessage();
    ASSERT_TRUE(list.isVisible());
    const QPoint inside(40, 20);
    const QPoint below(40, list.viewport()->height() + 30);
    QTest::mousePress(list.viewport(), Qt::LeftButton, {}, inside);
    QMouseEvent move(QEvent::MouseMove, below, list.viewport()->mapToGlobal(below), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &move);
    ASSERT_TRUE(list.dragScrolling());

    if (received) {
      appendMessage(w.home.claudePath(destinationID), Agent::claude, "user", log, "p1", "u2");
      w.m().checkRelayReceipts();
      w.pump();
      ASSERT_EQ(w.m().relayState().transfers().front().status, RelayTransfer::Status::received);
      EXPECT_FALSE(list.isVisible());
    } else {
      QTest::mouseRelease(w.view.get(), Qt::LeftButton, {}, QPoint(5, 5));
    }
    EXPECT_FALSE(list.dragScrolling());
  }
}

}}  // namespace
}  // namespace kelvo
