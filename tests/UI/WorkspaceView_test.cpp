// The workspace window on the offscreen platform over a real model, real transcript files and
// virtual time: clicks and key presses on the widgets, state read back from the model and the
// widgets. A picture of each main state is saved under the build folder for review (never
// compared).

#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QPointer>
#include <QTest>
#include <QScrollBar>
#include <QTextCursor>
#include <QToolButton>
#include <QWindow>
#include <filesystem>
#include <random>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "Kelvo/Workspace/KeptNotes.h"
#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/SmallFileSystem.h"
#include "support/WorkspaceTestSupport.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/TestPaths.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using relaytest::date;
using relaytest::transfer;
namespace fs = std::filesystem;

struct Window : ModelFixture {
  ConversationReference c1, c2, l1;
  std::unique_ptr<KelvoWorkspaceView> view;
  int sends = 0;
  int copies = 0;
  std::optional<std::string> chosenFile;
  int filePanels = 0;

  explicit Window(bool withOperations = true) : ModelFixture(false) {
    test::offscreenWidgetsApp();
    c1 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000001",
                                     {{"user", "Please fix the parser"},
                                      {"assistant", "The parser is fixed."},
                                      {"user", "Now the tests"},
                                      {"assistant", "Tests added."}},
                                     false, 300),
                     Agent::codex);
    c2 = referenceOf(home.writeCodex("0199cccc-0000-7000-8000-000000000002", {{"user", "c2"}}, false, 200),
                     Agent::codex);
    l1 = referenceOf(home.writeClaude("11111111-1111-4111-8111-111111111111",
                                      {{"user", "Review please"}, {"assistant", "Reviewed."}}, 100),
                     Agent::claude);
    make();
    KelvoWorkspaceView::Operations operations;
    if (withOperations) {
      operations.sendRelay = [this] { ++sends; };
      operations.startNewRelay = [this] { ++sends; };
      operations.copy = [this] {
        ++copies;
        return true;
      };
    }
    view = std::make_unique<KelvoWorkspaceView>(m(), operations);
    view->setFilePanel([this](const TranscriptFilePanel&) {
      ++filePanels;
      return chosenFile;
    });
    view->resize(1100, 760);
    view->show();
    pump();
  }
  ~Window() { view.reset(); }

  void seed(const RelayRecords& records) { restoreRelayRecords(home, m(), RelayState(records)); }

  // Runs the model's work and the window's events until both are quiet.
  void pump() {
    for (int i = 0; i < 4; ++i) {
      executor.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  template <class T = QAbstractButton>
  std::vector<T*> visible(const QString& objectName = {}) {
    std::vector<T*> found;
    for (auto* widget : view->findChildren<T*>()) {
      if (widget->isVisible() && (objectName.isEmpty() || widget->objectName() == objectName)) found.push_back(widget);
    }
    return found;
  }
  // The visible button whose text (or accessible name) is `text`; null when none.
  QAbstractButton* button(const QString& text) {
    for (auto* b : visible()) {
      if (b->text() == text || b->accessibleName() == text) return b;
    }
    return nullptr;
  }
  QAbstractButton* buttonStartingWith(const QString& text) {
    for (auto* b : visible()) {
      if (b->text().startsWith(text)) return b;
    }
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->isEnabled()) << b->text().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    pump();
  }
  void click(const QString& text) {
    SCOPED_TRACE(text.toStdString());
    click(button(text));
  }
  QString status() {
    for (auto* l : visible<QLabel>("statusTitle")) return l->text();
    return {};
  }
  bool hasText(const QString& text) {
    for (auto* l : visible<QLabel>()) {
      if (l->text() == text) return true;
    }
    return false;
  }
  // Picks a menu item of a tool button's menu.
  void chooseMenuItem(QToolButton* menuButton, const QString& item) {
    ASSERT_TRUE(menuButton && menuButton->menu());
    for (auto* action : menuButton->menu()->actions()) {
      if (action->text() == item) {
        action->trigger();
        pump();
        return;
      }
    }
    FAIL() << "no menu item " << item.toStdString();
  }
  QToolButton* cardMenu(const QString& name) {
    for (auto* b : visible<QToolButton>()) {
      if (b->accessibleName() == "Change " + name + " conversation") return b;
    }
    return nullptr;
  }
  // The rows of a list as the model holds them: each row's lines joined by line feeds.
  static QStringList rowTexts(ui::KelvoRowList& list) {
    QStringList texts;
    const auto& model = list.rowModel();
    for (int i = 0; i < model.rowCount(); ++i) texts << model.data(model.index(i), Qt::DisplayRole).toString();
    return texts;
  }
  // Everything a list lets the user select, as copying it all gives it.
  static QString wholeText(ui::KelvoRowList& list) {
    list.selectAll();
    return list.selectedText();
  }
  ui::KelvoRowList& chooserList() {
    EXPECT_TRUE(view->sheetList());
    return *view->sheetList();
  }
  // Clicks a row of a list where it is drawn (its trailing button when `onAction`).
  void clickRow(ui::KelvoRowList& list, int row, bool onAction = false) {
    pump();
    ASSERT_LT(row, list.rowModel().rowCount());
    const QModelIndex index = list.rowModel().index(row);
    list.scrollTo(index);
    pump();
    const std::string id = list.rowModel().row(row).id;
    const QRect rect = onAction ? list.actionRect(id) : list.rowRect(id);
    ASSERT_TRUE(rect.isValid());
    QMouseEvent move(QEvent::MouseMove, rect.center(), list.viewport()->mapToGlobal(rect.center()), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &move);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      onAction ? rect.center() : QPoint(rect.left() + 12, rect.top() + 12));
    pump();
  }
  void picture(const std::string& name, QWidget* widget = nullptr) {
    const fs::path folder = fs::path(KELVO_BINARY_DIR) / "pictures";
    fs::create_directories(folder);
    (widget ? widget : view.get())
        ->grab()
        .save(QString::fromStdString((folder / ("workspace-" + name + ".png")).string()));
  }
};

TEST(WorkspaceView, FromAnEmptyWindowToALoadedSourceAndALink) {
  Window w;
  auto& model = w.m();
  EXPECT_EQ(w.view->panel().snapshot().state.phase(), KelvoWorkspaceState::Phase::noSource);
  EXPECT_TRUE(w.hasText("Choose a conversation"));
  EXPECT_FALSE(w.button("Refresh conversation")->isEnabled());
  w.picture("empty");

  // Choose Codex: the chooser lists the Codex transcripts found on disk, newest first.
  w.click("Choose Codex\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  EXPECT_TRUE(w.hasText("Codex conversations"));
  auto rows = Window::rowTexts(w.chooserList());
  ASSERT_EQ(rows.size(), 2);
  EXPECT_TRUE(rows[0].startsWith(QString::fromStdString(w.c1.title)));
  EXPECT_FALSE(w.button("+ New link")->isEnabled());  // the toolbar waits while a sheet is shown
  EXPECT_FALSE(w.view->panel().isEnabled());
  w.picture("chooser", w.view->sheet());
  // Behind the sheet the window's content is covered whole: no card shows half beside it.
  const auto cover = w.visible<QWidget>("sheetCover");
  ASSERT_EQ(cover.size(), 1u);
  EXPECT_EQ(cover.front()->geometry(), w.view->rect());
  {
    const QImage behind = w.view->grab().toImage();
    const QColor canvas = KelvoTheme::canvas.resolved(KelvoTheme::appearanceOf(w.view->palette()));
    int other = 0;
    for (int y = 0; y < behind.height(); y += 7) {
      for (int x = 0; x < behind.width(); x += 7) other += behind.pixelColor(x, y).rgb() != canvas.rgb();
    }
    EXPECT_EQ(other, 0) << "only the canvas shows behind the sheet";
  }
  w.picture("behind-chooser");
  const QDialog* chooserWindow = w.view->sheet();
  const QPointer<QWindow> chooserPlatformWindow = w.view->sheet()->windowHandle();
  ASSERT_TRUE(chooserPlatformWindow);
  w.clickRow(w.chooserList(), 0);
  EXPECT_FALSE(w.view->showsChooser());
  EXPECT_FALSE(w.view->sheet());
  EXPECT_EQ(model.sourceReference(), w.c1);
  EXPECT_TRUE(w.visible<QWidget>("sheetCover").empty()) << "uncovered once the sheet closed";
  EXPECT_EQ(w.status(), "Ready");
  EXPECT_EQ(w.visible<QLabel>("messageCount").front()->text(), "4 messages");
  EXPECT_TRUE(w.button("+ New link")->isEnabled());

  // Type a note into the editor: the model holds it.
  auto* editor = w.visible<QPlainTextEdit>("instructions").front();
  editor->setFocus();
  QTest::keyClicks(editor, "Check the tests");
  w.pump();
  EXPECT_EQ(model.instruction(), "Check the tests");
  EXPECT_EQ(editor->toPlainText(), "Check the tests");
  w.picture("loaded");

  // The message range: a click selects the start, "New messages" clears it, "Done" closes.
  w.click("Message range");
  ASSERT_TRUE(w.view->showsHistory());
  // The next sheet shows in the closed sheet's window, with nothing of the chooser left in it.
  EXPECT_EQ(w.view->sheet(), chooserWindow);
  EXPECT_FALSE(w.view->sheet()->findChild<QWidget*>("chooser"));
  // The range is larger: the chooser's platform window and its image went before the range's came.
  EXPECT_FALSE(chooserPlatformWindow);
  const QPointer<QWindow> rangePlatformWindow = w.view->sheet()->windowHandle();
  ASSERT_TRUE(rangePlatformWindow);
  EXPECT_TRUE(w.hasText("Codex message range"));
  auto& range = *w.view->sheetList();
  auto messageRows = Window::rowTexts(range);
  ASSERT_EQ(messageRows.size(), 4);
  EXPECT_TRUE(messageRows[1].startsWith("Codex\n"));  // the speaker as the window names it
  EXPECT_TRUE(messageRows[0].startsWith("You\n"));
  w.clickRow(range, 2);
  EXPECT_EQ(model.selectedStartMessageID(), model.conversation()->messages[2].id);
  EXPECT_TRUE(w.view->showsHistory());
  EXPECT_TRUE(range.rowModel().row(2).selected);
  w.picture("range", w.view->sheet());
  // The list fills the sheet down to its bottom: no message is cut off above empty space.
  EXPECT_EQ(range.geometry().bottom(), range.parentWidget()->rect().bottom());
  EXPECT_GT(range.height(), range.parentWidget()->height() / 2);
  w.click("New messages");
  EXPECT_FALSE(model.selectedStartMessageID());
  EXPECT_FALSE(range.rowModel().row(2).selected);
  w.click("Done");
  EXPECT_FALSE(w.view->showsHistory());
  // A sheet of the same size shows in the same platform window again.
  w.click("Message range");
  ASSERT_TRUE(w.view->showsHistory());
  EXPECT_EQ(w.view->sheet()->windowHandle(), rangePlatformWindow.data());
  EXPECT_TRUE(w.view->sheet()->isVisible());
  w.click("Done");

  // Copy and Send go to the host's operations; without a pair the primary action starts Claude.
  EXPECT_TRUE(w.button("\u27A4 Start in Claude"));
  w.click("Copy message");
  EXPECT_EQ(w.copies, 1);

  // Choose the Claude side: a new pair joins the two conversations; directions appear.
  w.chooseMenuItem(w.cardMenu("Claude"), "Choose existing conversation\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  EXPECT_EQ(w.view->chooserAgent(), Agent::claude);
  w.clickRow(w.chooserList(), 0);
  ASSERT_TRUE(model.activePair());
  EXPECT_EQ(model.activePair()->claude, w.l1);
  const auto arrows = w.visible("direction");
  ASSERT_EQ(arrows.size(), 2u);
  w.click("\u27A4 Send to Claude");
  EXPECT_EQ(w.sends, 1);

  // The other arrow turns the direction around.
  QAbstractButton* back = nullptr;
  for (auto* arrow : w.visible("direction")) {
    if (!arrow->isChecked()) back = arrow;
  }
  w.click(back);
  EXPECT_EQ(model.source(), Agent::claude);
  EXPECT_EQ(w.button("\u27A4 Send to Codex") != nullptr, true);
}

// A chooser that finds no conversation says where Kelvo looked and how to point it elsewhere, in
// place of an empty list; conversations found again bring the list back.
TEST(WorkspaceView, AnEmptyChooserSaysWhereKelvoLooked) {
  Window w;
  w.click("Choose Codex\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  EXPECT_TRUE(w.visible<QLabel>("noConversations").empty());
  EXPECT_TRUE(w.chooserList().isVisible());

  const fs::path sessions = fs::path(w.home.codexHome()) / "sessions";
  const fs::path aside = fs::path(w.home.codexHome()) / "sessions-aside";
  fs::rename(sessions, aside);
  w.click("Refresh conversations");
  const auto said = w.visible<QLabel>("noConversations");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said.front()->text().toStdString(), noConversationsText(Agent::codex, w.m().environment(), true));
  EXPECT_TRUE(said.front()->text().contains(QString::fromStdString(sessions.string())));
  EXPECT_FALSE(w.chooserList().isVisible());
  EXPECT_TRUE(w.button("Import conversation\u2026"));
  w.picture("chooser-empty", w.view->sheet());

  fs::rename(aside, sessions);
  w.click("Refresh conversations");
  EXPECT_TRUE(w.visible<QLabel>("noConversations").empty());
  EXPECT_EQ(Window::rowTexts(w.chooserList()).size(), 2);
}

// A hand-off URL without a file brings no conversation: the empty window shows the note it carried,
// selectable, and the conversation chosen next starts with that note in its draft.
TEST(WorkspaceView, AHandOffsNoteIsShownWithoutAConversationAndGoesWithTheOneChosen) {
  Window w;
  w.m().open("kelvo://handoff?source=codex&instruction=Paste%20mode%20note");
  w.pump();
  EXPECT_EQ(w.view->panel().snapshot().state.phase(), KelvoWorkspaceState::Phase::noSource);
  EXPECT_TRUE(w.hasText("Choose a conversation"));
  EXPECT_TRUE(w.hasText("Received instructions:"));
  const auto shown = w.visible<QPlainTextEdit>("receivedInstructions");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front()->toPlainText(), "Paste mode note");
  EXPECT_TRUE(shown.front()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(w.view->transferCommands().availability.send);
  EXPECT_FALSE(w.view->transferCommands().availability.copy);
  w.picture("empty-with-note");

  w.click("Choose Codex\u2026");
  w.clickRow(w.chooserList(), 0);
  ASSERT_EQ(w.m().sourceReference(), w.c1);
  EXPECT_EQ(w.m().instruction(), "Paste mode note");
  const auto editor = w.visible<QPlainTextEdit>("instructions");
  ASSERT_EQ(editor.size(), 1u);
  EXPECT_EQ(editor.front()->toPlainText(), "Paste mode note");
  EXPECT_TRUE(w.visible<QPlainTextEdit>("receivedInstructions").empty());

  // An empty window without a note shows none.
  w.click("+ New link");
  EXPECT_TRUE(w.hasText("Choose a conversation"));
  EXPECT_TRUE(w.visible<QPlainTextEdit>("receivedInstructions").empty());
}

// Notes not taken (a hand-off URL during a send, a URL that cannot be read) stand apart from the
// failure: in view in every phase, selectable, and gone only by their own Dismiss. A pending
// transfer keeps its own reason, and a pick clears the failure but not the notes.
TEST(WorkspaceView, NotesNotTakenStayInViewBesideEveryPhaseUntilTheirOwnDismiss) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);  // into Codex, whose tool is not on PATH
  w.pump();
  const auto notes = [&] {
    const auto shown = w.visible<QPlainTextEdit>("untakenNotes");
    return shown.size() == 1u ? shown.front()->toPlainText().toStdString() : std::string("(not shown)");
  };
  const auto errorLine = [&] {
    const auto shown = w.visible<QLabel>("errorText");
    return shown.size() == 1u ? shown.front()->text().toStdString() : std::string("(not shown)");
  };
  const std::string notTaken = "Couldn't switch conversations during a transfer. Received instructions: Only this";
  const std::string unreadable = "Couldn't read the Kelvo URL.";
  {
    HeldSend send(w.executor, model);
    model.open("kelvo://handoff?source=codex&instruction=Only%20this");
    model.open("kelvo://handoff?source=codex&instruction=A%00B");
    w.pump();
    EXPECT_EQ(w.status(), "Sending to Codex\u2026");
    EXPECT_EQ(notes(), notTaken + "\n\n" + unreadable);
    EXPECT_TRUE(w.button("Dismiss notes not applied")->isEnabled()) << "dismissing starts no work";
  }
  w.pump();
  // The send failed on its own account: the failure line says so, the notes stand beside it.
  const std::string codexMissing = "\u26A0 " + std::string(CodexRelaySender::notFoundText);
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_TRUE(errorLine().starts_with(codexMissing)) << errorLine();
  EXPECT_EQ(notes(), notTaken + "\n\n" + unreadable);
  w.picture("note-beside-pending");

  // Turned around and back: the pending transfer's own reason comes back.
  for (const Agent from : {Agent::codex, Agent::claude}) {
    model.chooseWorkspaceRoute("P1:" + std::string(rawValue(from)));
    w.pump();
  }
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_TRUE(errorLine().starts_with(codexMissing)) << errorLine();

  // The empty window shows them too, beside a note received without a conversation.
  w.click("+ New link");
  model.open("kelvo://handoff?source=codex&instruction=Paste%20mode%20note");
  w.pump();
  EXPECT_EQ(w.view->panel().snapshot().state.phase(), KelvoWorkspaceState::Phase::noSource);
  EXPECT_EQ(notes(), notTaken + "\n\n" + unreadable);
  EXPECT_EQ(w.visible<QPlainTextEdit>("receivedInstructions").size(), 1u);
  w.picture("note-in-empty-state");

  // A failure with no conversation takes the empty state's place: both notes stay in view.
  model.open("https://example.com/not-ours");
  w.pump();
  EXPECT_EQ(w.status(), "Couldn't complete the action");
  EXPECT_EQ(errorLine(), "\u26A0 " + unreadable);
  EXPECT_EQ(notes(), notTaken + "\n\n" + unreadable);
  const auto received = w.visible<QPlainTextEdit>("receivedInstructions");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front()->toPlainText(), "Paste mode note");
  w.picture("note-beside-failure");

  // A pick clears the failure only; the received note goes into the draft.
  w.click("Choose another conversation\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  w.clickRow(w.chooserList(), 0);
  EXPECT_FALSE(w.view->showsChooser());
  EXPECT_FALSE(model.error());
  EXPECT_EQ(model.instruction(), "Paste mode note");
  EXPECT_EQ(notes(), notTaken + "\n\n" + unreadable);
  auto* text = w.visible<QPlainTextEdit>("untakenNotes").front();
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByKeyboard);

  // Their own Dismiss, from the keyboard.
  auto* dismiss = w.button("Dismiss notes not applied");
  ASSERT_TRUE(dismiss);
  QApplication::setActiveWindow(w.view.get());
  dismiss->setFocus();
  QTest::keyClick(dismiss, Qt::Key_Space);
  w.pump();
  EXPECT_TRUE(model.untakenNotes().empty());
  EXPECT_EQ(notes(), "(not shown)");
}

// A note the disk refuses is said above everything, in every phase, with what, why and where; once
// the ticks have written it the line says it is kept, and only then has a Dismiss of its own.
TEST(WorkspaceView, ANoteTheDiskRefusesIsSaidAtOnceAndWhenItIsKept) {
  Window w;
  test::SmallFileSystem disk(w.home.kelvoFolder(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  auto& model = w.m();
  const auto line = [&] {
    const auto shown = w.visible<QLabel>("storageText");
    return shown.empty() ? std::string("(not shown)") : shown.front()->text().toStdString();
  };
  EXPECT_EQ(line(), "(not shown)");
  disk.setReadOnly(true);
  model.open("kelvo://handoff?source=codex&instruction=Keep%20this%20note");
  w.pump();
  EXPECT_EQ(line(), "\u26A0 Couldn't save your notes to \"" + w.home.notesFile() +
                        "\": Read-only file system. Kelvo keeps them here and tries again every 2 seconds.");
  EXPECT_FALSE(w.button("Dismiss the saved notice")) << "nothing to dismiss while it fails";
  w.picture("storage-failing");

  disk.setReadOnly(false);
  w.executor.advance(KelvoModel::storageRetryInterval);
  w.pump();
  EXPECT_EQ(line(), "Your notes are saved in \"" + w.home.notesFile() + "\" again.");
  w.picture("storage-kept");
  w.click("Dismiss the saved notice");
  EXPECT_EQ(line(), "(not shown)");
  EXPECT_FALSE(model.storageNotice());
}

// At the window's smallest size a long note wraps: the field is as high as its wrapped lines, so the
// whole note is in view, and a note that arrives later comes into view too.
TEST(WorkspaceView, ALongNoteNotTakenIsWhollyInViewAtTheSmallestSize) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);
  w.view->resize(680, 660);  // the workspace's part of the smallest window
  w.pump();
  const auto inView = [&](int position) {
    auto* text = w.visible<QPlainTextEdit>("untakenNotes").front();
    QTextCursor cursor(text->document());
    cursor.setPosition(position);
    const QRect place = text->cursorRect(cursor);
    return place.top() >= 0 && place.bottom() <= text->viewport()->height();
  };
  const std::string note =
      "Please look at the failing build in the payment service first, then compare the retry logic with "
      "what we agreed yesterday; keep the public interface unchanged and note every assumption you make "
      "about the queue.";
  std::string url = "kelvo://handoff?source=codex&instruction=";
  for (const char c : note) url += c == ' ' ? std::string("%20") : std::string(1, c);
  {
    HeldSend send(w.executor, model);
    model.open(url);
    w.pump();
    ASSERT_EQ(w.visible<QPlainTextEdit>("untakenNotes").size(), 1u);
    const QString shown = w.visible<QPlainTextEdit>("untakenNotes").front()->toPlainText();
    ASSERT_TRUE(shown.endsWith(QString::fromStdString(note))) << shown.toStdString();
    EXPECT_TRUE(inView(0) && inView(static_cast<int>(shown.size()))) << "the whole note is in view";
    w.picture("long-note-at-smallest-size");

    model.open(url + "%20Again");
    model.open("kelvo://handoff?source=claude&instruction=Short%20one");
    model.open("kelvo://handoff?source=codex&instruction=A%00B");
    w.pump();
    const QString more = w.visible<QPlainTextEdit>("untakenNotes").front()->toPlainText();
    ASSERT_TRUE(more.endsWith("Couldn't read the Kelvo URL.")) << more.toStdString();
    EXPECT_TRUE(inView(static_cast<int>(more.size()))) << "the newest note is in view";
  }
  w.pump();
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_TRUE(w.button("Dismiss notes not applied")->isVisible());
}

// Where a text stops being one a field lays out within a moment, and what the fields and the
// failure's headline show of one that is not.
TEST(ViewParts, LongTextsAreCutWhereAFieldCouldNoLongerLayThemOut) {
  const QString astral = QString::fromUtf8("\U0001F600");
  QString marks1024 = "a", marks1025 = "a";
  for (int i = 0; i < 1024; ++i) marks1024 += QChar(0x0301);
  marks1025 = marks1024 + QChar(0x0301) + "b";
  const struct {
    QString text;
    qsizetype cut;
  } cuts[] = {
      {"", -1},
      {"abc", -1},
      {marks1024, -1},
      {marks1025, 1},
      {QString(65'536, 'x'), -1},
      {QString(65'537, 'x'), 65'536},
      {QString(65'535, 'x') + astral, 65'535},  // a character is never split
  };
  for (const auto& c : cuts) EXPECT_EQ(ui::textFieldCut(c.text), c.cut) << c.text.size();

  EXPECT_EQ(ui::firstLine("a\nb"), "a");
  EXPECT_EQ(ui::firstLine(std::string(5000, 'x')), QString(1000, 'x') + QString::fromUtf8("\u2026"));
  EXPECT_EQ(ui::firstLine(marks1025.toStdString()), QString("a") + QString::fromUtf8("\u2026"));
  const QString shown = ui::shownInATextField(std::string(3'000'000, 'x'));
  EXPECT_TRUE(shown.startsWith(QString(65'536, 'x') + "\n")) << shown.size();
  EXPECT_TRUE(shown.endsWith(QString::fromUtf8("\u2026 (2.9 MB in all, too long to show here whole)")));
  EXPECT_EQ(ui::shownInATextField("short"), "short");
}

// A paste that would leave the note more than the editor lays out within a moment (too long, or a
// character under more than a thousand combining marks, which Qt takes seconds to lay out) is
// refused and says why; the note stays as it was, and the next edit takes the line away.
TEST(WorkspaceView, APasteTheNoteCannotShowIsRefusedWithItsReason) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  auto* editor = w.visible<QPlainTextEdit>("instructions").front();
  editor->setFocus();
  QTest::keyClicks(editor, "Check ");
  w.pump();
  QString stacked = "a";
  for (int i = 0; i < 2000; ++i) stacked += QChar(0x0301);
  const struct {
    const char* what;
    QString pasted;
    const char* reason;  // none: taken
  } cases[] = {
      {"too long", QString(70'000, 'x'), "the note would be 70,006 characters long; it holds up to 65,536"},
      {"a letter under 2,000 marks", stacked, "a character with more than 1,024 combining marks on it"},
      {"a letter under a few marks and a long line", "e\u0301\u0302 " + QString(60'000, 'y'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = model.instruction();
    QApplication::clipboard()->setText(c.pasted);
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    w.pump();
    const auto refused = w.visible<QLabel>("pasteRefused");
    if (!c.reason) {
      EXPECT_TRUE(refused.empty());
      EXPECT_EQ(model.instruction(), before + c.pasted.toStdString());
      continue;
    }
    EXPECT_EQ(model.instruction(), before);
    EXPECT_EQ(editor->toPlainText().toStdString(), before);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused.front()->text().contains(c.reason)) << refused.front()->text().toStdString();
    w.picture("paste-refused");
    QTest::keyClick(editor, Qt::Key_Z);
    w.pump();
    EXPECT_TRUE(w.visible<QLabel>("pasteRefused").empty()) << "the next edit takes the line away";
    QTest::keyClick(editor, Qt::Key_Backspace);
    w.pump();
  }
}

// A note the editor could not lay out within a moment that comes from elsewhere (a draft saved so
// by an earlier Kelvo) is kept whole and not laid out: a line in the editor's place says so, and
// Clear note brings the empty editor back.
TEST(WorkspaceView, ANoteTooLongForTheEditorIsKeptWholeUntilCleared) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  RelayState state(records);
  const std::string saved = "Read this: " + std::string(3'000'000, 'x');
  state.setDraft("P1", Agent::codex, saved, std::nullopt, false);
  w.seed(state.records());
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  EXPECT_EQ(model.instruction(), saved);
  EXPECT_TRUE(w.visible<QPlainTextEdit>("instructions").empty()) << "the editor is not given the note";
  const auto said = w.visible<QLabel>("longNoteText");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said.front()->text().toStdString(),
            "This note is too long to edit here (2.9 MB). It is kept whole and goes with the transfer; Clear note "
            "empties it.");
  w.picture("long-note");
  w.click("Clear note");
  EXPECT_EQ(model.instruction(), "");
  ASSERT_EQ(w.visible<QPlainTextEdit>("instructions").size(), 1u);
  EXPECT_TRUE(w.visible<QLabel>("longNoteText").empty());
}

// A failure, several notes not taken and the draft at the smallest window: the panel scrolls to
// what does not fit instead of drawing its parts over each other and cutting off the buttons.
TEST(WorkspaceView, AFailureNotesAndTheDraftAtTheSmallestSizeOverlapNothing) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  // The workspace's part of the smallest window, held there as the application holds its window.
  w.view->setMinimumSize(680, 660);
  w.view->resize(680, 660);
  w.pump();
  for (const char* note : {"First%20note%20about%20the%20parser", "Second%20note%20about%20the%20tests",
                           "Third%20note%20about%20the%20queue", "Fourth%20note%20about%20the%20release"}) {
    model.open(std::string("kelvo://handoff?source=codex&session_id=0199cccc-0000-7000-8000-000000000009&file=") +
               w.home.home() + "/missing.jsonl&instruction=" + note);
    w.pump();
  }
  ASSERT_EQ(model.untakenNotes().size(), 4u);
  ASSERT_TRUE(model.error());
  ASSERT_EQ(w.visible<QPlainTextEdit>("instructions").size(), 1u) << "the draft is shown";
  auto* content = w.view->findChild<QWidget*>("panelContent");
  ASSERT_TRUE(content);
  EXPECT_GE(content->height(), content->minimumSizeHint().height()) << "nothing is squeezed below its least height";
  auto* scroller = w.view->findChild<QScrollArea*>("panelScroller");
  ASSERT_TRUE(scroller);
  QAbstractButton* primary = w.buttonStartingWith("Copy");
  if (!primary) primary = w.buttonStartingWith("Send");
  ASSERT_TRUE(primary);
  scroller->ensureWidgetVisible(primary);
  w.pump();
  const QRect shown(primary->mapTo(scroller->viewport(), QPoint(0, 0)), primary->size());
  EXPECT_TRUE(scroller->viewport()->rect().contains(shown)) << "the primary button can be brought wholly into view";
  w.picture("failure-notes-draft-at-smallest-size");
}

// A link's draft note stays with its link: after a file that is not a transcript failed to load,
// the conversation picked next starts without it.
TEST(WorkspaceView, ALinksNoteDoesNotGoWithTheConversationPickedAfterAFailedImport) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.drafts["P1:codex"] = RelayDraft{"Only for this link", std::nullopt, std::nullopt};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  ASSERT_EQ(model.instruction(), "Only for this link");

  w.chooseMenuItem(w.cardMenu("Codex"), "Choose existing conversation\u2026");
  w.chosenFile = w.home.write("notes.txt", "not a transcript\n");
  w.click("Import conversation\u2026");
  ASSERT_TRUE(model.error());
  ASSERT_FALSE(model.sourceReference());
  EXPECT_TRUE(w.visible<QPlainTextEdit>("receivedInstructions").empty()) << "it was never received";

  w.click("Choose another conversation\u2026");
  w.clickRow(w.chooserList(), 1);
  ASSERT_EQ(model.sourceReference(), w.c2);
  EXPECT_EQ(model.instruction(), "");
  EXPECT_EQ(model.relayState().draft("P1", Agent::codex).instruction, "Only for this link");
}

// A note received without a conversation is never dropped by the next step. Opening a link from
// the sidebar shows that link's own draft; the received note is kept among the notes not applied.
TEST(WorkspaceView, AReceivedNoteIsKeptWhenALinkIsOpenedFromTheSidebar) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.drafts["P1:codex"] = RelayDraft{"The link's own note", std::nullopt, std::nullopt};
  w.seed(records);
  w.click("+ New link");
  model.open("kelvo://handoff?source=codex&instruction=From%20the%20link");
  w.pump();
  ASSERT_EQ(w.visible<QPlainTextEdit>("receivedInstructions").size(), 1u);

  w.clickRow(w.view->sidebarList(), 0);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_EQ(model.instruction(), "The link's own note");
  const auto notes = w.visible<QPlainTextEdit>("untakenNotes");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.front()->toPlainText().toStdString(),
            "The received instructions were not applied: another conversation was opened first.\nReceived "
            "instructions: From the link");
}

// Transfers of a direction taken back in Claude Code and set aside: its card says how many and that
// they are offered again, and Copy is offered; the other direction says nothing of them.
TEST(WorkspaceView, TheCardSaysWhatWasTakenBack) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  for (const char* id : {"T1", "T2"}) {
    RelayTransfer t = relaytest::transfer(id, "P1", Agent::codex, RelayTransfer::Status::setAside);
    t.instruction = std::string("Note of ") + id;
    t.setAsideAt = relaytest::date(5000);
    t.noteBack = RelayTransfer::NoteBack::added;
    records.transfers.push_back(t);
  }
  records.drafts["P1:codex"] = RelayDraft{"Note of T1\n\nNote of T2", std::nullopt, std::nullopt};
  w.seed(records);
  w.clickRow(w.view->sidebarList(), 0);
  openDirection(model, model.relayState().pairs().front(), Agent::codex);
  w.pump();
  const auto notice = w.visible<QLabel>("takenBackNotice");
  ASSERT_EQ(notice.size(), 1u);
  const std::string text = notice.front()->text().toStdString();
  EXPECT_NE(text.find("Taken back in Claude Code: 2 transfers of this direction"), std::string::npos) << text;
  EXPECT_NE(text.find("Their messages are offered again, and their notes are back in the instructions."),
            std::string::npos)
      << text;
  EXPECT_EQ(model.instruction(), "Note of T1\n\nNote of T2");
  EXPECT_TRUE(model.workspaceSnapshot().canCopy);
  openDirection(model, model.relayState().pairs().front(), Agent::claude);
  w.pump();
  EXPECT_TRUE(w.visible<QLabel>("takenBackNotice").empty());
}

// A transfer set aside before it was pasted, because a late copy of an older one brought its
// messages: the card says it was never pasted, not that Claude Code took it back.
TEST(WorkspaceView, TheCardSaysWhatWasNeverPasted) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  RelayTransfer t = relaytest::transfer("T2", "P1", Agent::codex, RelayTransfer::Status::setAside);
  t.setAsideAt = relaytest::date(5000);
  t.overtakenBy = "T1";
  t.noteBack = RelayTransfer::NoteBack::held;
  records.transfers.push_back(t);
  w.seed(records);
  w.clickRow(w.view->sidebarList(), 0);
  openDirection(model, model.relayState().pairs().front(), Agent::codex);
  w.pump();
  const auto notice = w.visible<QLabel>("takenBackNotice");
  ASSERT_EQ(notice.size(), 1u);
  const std::string text = notice.front()->text().toStdString();
  EXPECT_EQ(text.rfind("Never pasted: a transfer of this direction, set aside because a late copy of an older one, "
                       "pasted in Claude Code, brought its messages",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("Taken back"), std::string::npos) << text;
  EXPECT_EQ(text.find("withdrawn"), std::string::npos) << text;
}

// After a file that is not a transcript failed to load, the received note still waits: the
// conversation picked next takes it.
TEST(WorkspaceView, AReceivedNoteGoesWithTheConversationPickedAfterAFailedImport) {
  Window w;
  auto& model = w.m();
  model.open("kelvo://handoff?source=codex&instruction=Keep%20this");
  w.pump();
  w.click("Choose Codex\u2026");
  w.chosenFile = w.home.write("cut.jsonl", "{\"type\":\"session_meta\",\"payl");
  w.click("Import conversation\u2026");
  ASSERT_TRUE(model.error());
  const auto received = w.visible<QPlainTextEdit>("receivedInstructions");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front()->toPlainText(), "Keep this");

  w.click("Choose another conversation\u2026");
  w.clickRow(w.chooserList(), 0);
  ASSERT_EQ(model.sourceReference(), w.c1);
  EXPECT_EQ(model.instruction(), "Keep this");
  EXPECT_TRUE(model.untakenNotes().empty());
}

// A pick that reopens a saved start of that conversation gives the received note to the transfer
// after it, as a command typed in that conversation would.
TEST(WorkspaceView, AReceivedNoteGoesToTheNextTransferOfAStartThePickReopens) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.initialTransfers = {relaytest::initialTransfer("I1", w.c1)};
  w.seed(records);
  w.click("+ New link");
  model.open("kelvo://handoff?source=codex&instruction=For%20the%20next%20one");
  w.pump();
  w.click("Choose Codex\u2026");
  w.clickRow(w.chooserList(), 0);
  EXPECT_EQ(model.selectedInitialID(), "I1");
  EXPECT_EQ(model.relayState().initialTransfers().front().nextInstruction, "For the next one");
  EXPECT_EQ(model.instruction(), "For the next one");
  EXPECT_TRUE(model.untakenNotes().empty());
  // The card shows the saved start, not the note: the window says where the note went.
  w.pump();
  const auto notice = w.visible<QLabel>("noteNotice");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice.front()->text().toStdString(), std::string(KelvoModel::savedForStartText));
  w.click("Edit next draft");
  EXPECT_TRUE(w.visible<QLabel>("noteNotice").empty()) << "gone once the next draft is edited";
}

// Beside a transfer that was not sent, the failure line keeps telling why it was not sent: a URL
// that cannot be read, or a hand-off whose session id does not match its file, goes among the
// notes not applied, whose Dismiss clears it. Leaving the pair and coming back keeps the reason.
TEST(WorkspaceView, ARefusalBesideATransferNotSentLeavesItsReasonInTheFailureLine) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);  // into Codex, whose tool is not on PATH
  w.pump();
  model.sendRelay();
  w.pump();
  const auto errorLine = [&] {
    const auto shown = w.visible<QLabel>("errorText");
    return shown.size() == 1u ? shown.front()->text().toStdString() : std::string("(not shown)");
  };
  const std::string reason = "\u26A0 " + std::string(CodexRelaySender::notFoundText);
  ASSERT_EQ(w.status(), "Not sent");
  ASSERT_EQ(errorLine(), reason);

  model.open("kelvo://handoff?source=codex&instruction=A%00B");
  model.open("kelvo://handoff?source=codex&session_id=0199cccc-0000-7000-8000-000000000002&file=" +
             w.c1.transcriptPath + "&instruction=Mine");
  w.pump();
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_EQ(errorLine(), reason);
  const auto notes = w.visible<QPlainTextEdit>("untakenNotes");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.front()->toPlainText().toStdString(),
            "Couldn't read the Kelvo URL.\n\nThe selected conversation ID does not match the loaded transcript.\nThe "
            "conversation and saved transfers were not changed. Received instructions: Mine");
  w.picture("refusals-beside-not-sent");
  w.click("Dismiss notes not applied");
  EXPECT_TRUE(model.untakenNotes().empty());
  EXPECT_EQ(errorLine(), reason);

  w.clickRow(w.view->sidebarList(), 1);
  ASSERT_EQ(model.selectedPairID(), "P2");
  w.clickRow(w.view->sidebarList(), 0);
  openDirection(model, records.pairs[0], Agent::claude);
  w.pump();
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_EQ(errorLine(), reason);
}

// A send into Codex that could not go (its tool is not found) leaves ways on: the saved message
// copied to paste by hand, from the card and the Transfer menu; Set aside; and the other direction,
// which waits for it, says so and can set it aside too.
TEST(WorkspaceView, ASendIntoCodexThatCouldNotGoLeavesWaysOn) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::claude);  // into Codex, whose tool is not on PATH
  w.pump();
  model.sendRelay();
  w.pump();
  ASSERT_EQ(w.status(), "Not sent");
  ASSERT_TRUE(model.pendingTransfer());
  auto* copy = w.button("Copy message");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->isEnabled());
  EXPECT_TRUE(w.view->transferCommands().availability.copy) << "Transfer > Copy message";
  w.click(copy);
  EXPECT_EQ(w.copies, 1);
  platform::sim::SimDesktop desktop;
  ASSERT_TRUE(model.copy(desktop.pasteboard()));
  EXPECT_EQ(desktop.pasteboard().string(), model.pendingTransfer()->payload);
  EXPECT_TRUE(model.pendingTransfer()) << "copying keeps it waiting for its paste";
  ASSERT_TRUE(w.button("Set aside"));
  EXPECT_TRUE(w.button("Set aside")->isEnabled());
  w.picture("not-sent-ways-on");

  // The other direction waits for it: it says why, and offers the way past.
  model.chooseWorkspaceRoute("P1:codex");
  w.pump();
  EXPECT_EQ(w.status(), "Another transfer is pending");
  const auto note = w.visible<QLabel>("otherPendingNote");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_TRUE(note.front()->text().startsWith("The transfer Claude \u2192 Codex was not sent")) << note.front()->text().toStdString();
  EXPECT_TRUE(w.button("View pending transfer"));
  w.picture("other-direction-waits");
  w.click("Set aside");
  EXPECT_FALSE(model.pendingTransfer());
  EXPECT_NE(w.status(), "Another transfer is pending");
  EXPECT_TRUE(w.visible<QLabel>("otherPendingNote").empty());
  EXPECT_TRUE(w.visible<QLabel>("errorText").empty()) << "nothing waits for it now";
  EXPECT_TRUE(w.button("\u27A4 Send to Claude") || w.buttonStartingWith("\u27A4")) << "this direction is free";
  // The way back offers the messages again.
  model.chooseWorkspaceRoute("P1:claude");
  w.pump();
  EXPECT_FALSE(model.pendingTransfer());
  EXPECT_EQ(w.status(), "Ready");
}

TEST(WorkspaceView, SendAndCopyStayDisabledWithoutTheirOperations) {
  Window w(false);
  chooseSourceCard(w.m(), w.c1);
  w.pump();
  EXPECT_EQ(w.status(), "Ready");
  EXPECT_FALSE(w.button("\u27A4 Start in Claude")->isEnabled());
  EXPECT_FALSE(w.button("Copy message")->isEnabled());
  EXPECT_FALSE(w.view->transferCommands().availability.send);
  EXPECT_TRUE(w.view->transferCommands().availability.range);
}

TEST(WorkspaceView, APendingTransferItsNextDraftDetailsAndRetry) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  auto saved = transfer("T1", "P1", Agent::codex);
  saved.payload = "Codex said: the parser is fixed.";
  records.transfers = {saved};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();

  EXPECT_EQ(w.status(), "Checking delivery\u2026");
  EXPECT_EQ(Window::wholeText(w.view->panel().savedMessage()), "Codex said: the parser is fixed.");
  EXPECT_TRUE(w.button("\u2713 Check delivery")->isEnabled());
  EXPECT_FALSE(w.cardMenu("Claude"));  // no card menus while a transfer is pending
  EXPECT_FALSE(w.buttonStartingWith("\u21BB Retry"));
  w.picture("pending");

  // Edit next draft: the status reads "Next draft" and the editor is for the next transfer.
  w.click("Edit next draft");
  EXPECT_TRUE(w.view->panel().showsNextDraft());
  EXPECT_EQ(w.status(), "Next draft");
  EXPECT_EQ(w.visible<QPlainTextEdit>("instructions").front()->accessibleName(), "Instructions for the next transfer");
  EXPECT_TRUE(w.hasText("Saved for the next transfer"));
  EXPECT_FALSE(w.view->transferCommands().availability.send);
  w.click("View pending transfer");
  EXPECT_FALSE(w.view->panel().showsNextDraft());

  // Transfer details: the saved message; Escape closes the sheet.
  w.click("Transfer details");
  ASSERT_TRUE(w.view->showsSavedPayload());
  EXPECT_EQ(Window::wholeText(*w.visible<ui::KelvoRowList>("savedPayload").front()),
            "Codex said: the parser is fixed.");
  EXPECT_TRUE(w.button("\u27A4 Send existing draft to Claude"));
  QTest::keyClick(w.view->sheet(), Qt::Key_Escape);
  w.pump();
  EXPECT_FALSE(w.view->showsSavedPayload());

  // Once received (the receipt check finds it in Claude's transcript), the card is a draft again
  // and the context changes.
  appendMessage(w.l1.transcriptPath, Agent::claude, "user", saved.payload, "p1", "u2");
  model.checkRelayReceipts();
  w.pump();
  ASSERT_EQ(model.relayState().transfers().front().status, RelayTransfer::Status::received);
  EXPECT_FALSE(w.view->panel().snapshot().hasPending);
  // Claude answers the transfer: not ready before it has. Nothing beside this transcript tells
  // whether Claude Code still runs (no register of its instances): the card says why it waits.
  EXPECT_EQ(w.status(), "Waiting for Claude");
  ASSERT_EQ(w.visible<QLabel>("waitingReason").size(), 1u);
  EXPECT_TRUE(w.visible<QLabel>("waitingReason").front()->text().contains("claude --resume"));
  w.picture("waiting for an unconfirmed reply");
  appendMessage(w.l1.transcriptPath, Agent::claude, "assistant", "Looks good", "a2", "p1");
  model.checkRelayReceipts();
  w.pump();
  EXPECT_EQ(w.status(), "Ready");
  EXPECT_TRUE(w.visible<QLabel>("waitingReason").empty());
  w.picture("confirmed");
}

TEST(WorkspaceView, AFailedDeliveryThatMayBeRetried) {
  Window w;
  auto& model = w.m();
  openSendablePair(w.executor, model, w.c1, w.l1);
  // There is no Codex tool here: the delivery fails, and may be retried.
  model.sendRelay();
  w.pump();
  ASSERT_EQ(model.kept().transferFailures.size(), 1u);
  ASSERT_EQ(model.kept().retryableTransferIDs.size(), 1u);

  // "Not sent", the failure's first line, and the retry button sends again.
  EXPECT_EQ(w.status(), "Not sent");
  EXPECT_EQ(w.visible<QLabel>("errorText").front()->text().toStdString(),
            "\u26A0 " + std::string(CodexRelaySender::notFoundText));
  EXPECT_FALSE(w.button("Dismiss"));  // no error buttons while a transfer is pending
  w.picture("error");
  w.click("\u21BB Retry to Codex");
  EXPECT_EQ(w.sends, 1);

  // Once received (the receipt check finds it in Codex's transcript), the failure is gone and the
  // card is a draft again.
  appendMessage(w.c1.transcriptPath, Agent::codex, "user", model.relayState().transfers().front().payload);
  // Claude's conversation goes on meanwhile: there is more to send.
  appendMessage(w.l1.transcriptPath, Agent::claude, "user", "And the docs?", "u3", "u2");
  appendMessage(w.l1.transcriptPath, Agent::claude, "assistant", "Documented.", "u4", "u3");
  model.checkRelayReceipts();
  w.pump();
  ASSERT_EQ(model.relayState().transfers().front().status, RelayTransfer::Status::received);
  EXPECT_TRUE(model.kept().transferFailures.empty());
  EXPECT_FALSE(w.view->panel().snapshot().hasPending);
  EXPECT_EQ(w.status(), "Ready");
}

// A failed reply said on the pair stays in view beside a transfer that was not sent, on both
// directions, with a Dismiss of its own.
TEST(WorkspaceView, AFailedReplyStaysBesideATransferNotSentUntilItsOwnDismiss) {
  Window w;
  // Said in an earlier run, and kept.
  w.view.reset();
  w.model.reset();
  const std::string key = pairSideKey("P1", Agent::codex);
  KeptNotes notes;
  notes.replyFailures[key] = {true, "Codex's reply failed. The transfer arrived; nothing needs to be sent again."};
  notes.repliesEnded[key] = "T1";
  writeKeptNotesFile(w.home.notesFile(), notes);
  w.make();
  w.view = std::make_unique<KelvoWorkspaceView>(w.m(), KelvoWorkspaceView::Operations{});
  w.view->resize(1100, 760);
  w.view->show();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.transfers = {transfer("T1", "P1", Agent::claude, RelayTransfer::Status::received)};
  w.seed(records);
  auto& model = w.m();
  openDirection(model, records.pairs[0], Agent::claude);
  w.pump();
  EXPECT_EQ(w.status(), "Codex's reply failed");
  EXPECT_TRUE(w.visible<QLabel>("replyFailureTitle").empty()) << "said once, in the failure line";

  // No Codex tool here: the next transfer is not sent, and the failed reply stands beside it.
  model.sendRelay();
  w.pump();
  EXPECT_EQ(w.status(), "Not sent");
  ASSERT_EQ(w.visible<QLabel>("replyFailureTitle").size(), 1u);
  EXPECT_EQ(w.visible<QLabel>("replyFailureTitle").front()->text(), "\u26A0 Codex's reply failed");
  EXPECT_EQ(w.visible<QLabel>("replyFailureText").front()->text(),
            "Codex's reply failed. The transfer arrived; nothing needs to be sent again.");
  w.picture("reply-failure-beside-not-sent");
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  EXPECT_EQ(w.visible<QLabel>("replyFailureTitle").size(), 1u) << "on the other direction too";
  w.click("Dismiss the failed reply");
  EXPECT_TRUE(model.kept().replyFailures.empty());
  EXPECT_TRUE(w.visible<QLabel>("replyFailureTitle").empty());
}

TEST(WorkspaceView, ErrorPanelDismissAndAPendingTransferWithNothingToOpen) {
  Window w;
  auto& model = w.m();
  model.setError("Couldn't read the transcript.\nThe file is kept.");
  w.pump();
  // A failure outranks a missing source; Refresh needs a source.
  EXPECT_EQ(w.status(), "Couldn't complete the action");
  EXPECT_FALSE(w.button("Refresh conversation")->isEnabled());
  w.click("Dismiss");
  EXPECT_FALSE(model.error());

  // The link's pending transfer belongs to a closed pair: no button that leads nowhere.
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1)};
  records.pairs.edit(1).archivedAt = date(4);
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  records.links = {link};
  records.transfers = {transfer("T2", "P2", Agent::codex)};
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  EXPECT_EQ(w.status(), "Another transfer is pending");
  EXPECT_FALSE(w.button("View pending transfer"));
}

// A start that the transcript no longer holds stays said until another start is chosen: the error
// panel offers no Dismiss that would leave it there, and a failure of the model's own over it can
// still be dismissed.
TEST(WorkspaceView, AStartThatIsGoneOffersNoDismissThatKeepsIt) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  records.checkpoints["P1:codex"] = "rewritten-away";
  w.seed(records);
  openDirection(model, records.pairs[0], Agent::codex);
  w.pump();
  const QString gone = QString::fromUtf8("\u26A0 Couldn't verify the next message range. The last transfer position was "
                                         "not found in the transcript. Check for history changes.");
  ASSERT_EQ(w.visible<QLabel>("errorText").size(), 1u);
  EXPECT_EQ(w.visible<QLabel>("errorText").front()->text(), gone);
  EXPECT_FALSE(w.button("Dismiss"));
  EXPECT_TRUE(w.button("Message range"));

  model.setError("Couldn't read the transcript.");
  w.pump();
  EXPECT_EQ(w.visible<QLabel>("errorText").front()->text(), QString::fromUtf8("\u26A0 Couldn't read the transcript."));
  w.click("Dismiss");
  EXPECT_FALSE(model.error());
  EXPECT_EQ(w.visible<QLabel>("errorText").front()->text(), gone);
  EXPECT_FALSE(w.button("Dismiss"));
}

TEST(WorkspaceView, SidebarListsSelectsClosesAndReopensLinks) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1), RelayPair("P3", w.c2, w.l1)};
  RelayLink link;
  link.id = "L";
  link.conversations = {w.c1, w.l1, w.c2};
  link.pairIDs = {"P1", "P2"};
  link.speakerContext = RelaySpeakerContext({{w.c1.id(), "codex"}, {w.l1.id(), "claude"}, {w.c2.id(), "codex 2"}}, {});
  records.pairs.edit(1).speakerContext = link.speakerContext;
  records.pairs.edit(2) =
      RelayPair("P3", w.c1,
                ConversationCatalog::reference(
                    w.home.writeClaude("33333333-3333-4333-8333-333333333333", {{"user", "other"}}), Agent::claude));
  records.links = {link};
  w.seed(records);
  w.pump();

  // The link of three is one row labelled with its three titles in link order.
  auto& sidebar = w.view->sidebarList();
  auto links = Window::rowTexts(sidebar);
  ASSERT_EQ(links.size(), 2);
  // Each title holds together ("folder · id" does not break after its "·"); the label reads the same.
  EXPECT_TRUE(links[0].contains(QString::fromUtf8("\u00A0\u00B7\u00A0")));
  EXPECT_EQ(QString(links[0]).replace(QChar(0x00A0), ' ').toStdString(),
            w.c1.title + " \u21C4 " + w.l1.title + " \u21C4 " + w.c2.title);
  EXPECT_EQ(w.visible<QLabel>("monitoringState").front()->text(), "/kelvo monitoring: Off");
  w.view->setMonitoring(true);
  EXPECT_EQ(w.visible<QLabel>("monitoringState").front()->text(), "/kelvo monitoring: On");

  // Selecting the plain pair.
  w.clickRow(sidebar, 1);
  EXPECT_EQ(model.selectedPairID(), "P3");
  EXPECT_TRUE(sidebar.rowModel().row(1).selected);

  // Selecting the link of three from its first conversation opens its only direction.
  w.clickRow(sidebar, 0);
  EXPECT_EQ(model.selectedPairID(), "P1");
  EXPECT_TRUE(sidebar.rowModel().row(0).selected);
  EXPECT_FALSE(sidebar.rowModel().row(1).selected);
  EXPECT_EQ(w.visible("card").size(), 0u);  // cards are frames, not buttons
  EXPECT_EQ(w.visible("direction").size(), 4u);
  w.picture("link-of-three");

  // The close button is drawn only under the pointer; closing archives the link.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(sidebar.viewport(), &leave);
  EXPECT_FALSE(sidebar.hoveredID());
  EXPECT_EQ(sidebar.rowModel().row(1).action->name, "Close link");
  EXPECT_TRUE(sidebar.rowModel().row(1).action->onlyOnHover);
  w.clickRow(sidebar, 1, true);
  EXPECT_EQ(model.relayState().archivedPairs().size(), 1u);
  EXPECT_EQ(model.status(), "Link closed. Conversations and transfer records are kept.");

  // The closed link is listed under "Closed links", collapsed, and can be reopened.
  links = Window::rowTexts(sidebar);
  ASSERT_EQ(links.size(), 2);
  EXPECT_EQ(links[1], "\u25B8 Closed links");
  w.clickRow(sidebar, 1);
  EXPECT_TRUE(w.view->closedLinksExpanded());
  ASSERT_EQ(sidebar.rowModel().rowCount(), 3);
  EXPECT_EQ(sidebar.rowModel().row(2).action->text, "Reopen");
  w.clickRow(sidebar, 2, true);
  EXPECT_TRUE(model.relayState().archivedPairs().empty());
  EXPECT_EQ(model.selectedPairID(), "P3");
  EXPECT_EQ(sidebar.rowModel().rowCount(), 2);  // no "Closed links" without a closed link
}

// Each chooser row names the open links of its own conversation, in stored order, and no other's;
// a Codex thread its tool took back since its link was made (listed as the revision the tool
// writes to now) still names the link that holds it under its first file.
TEST(WorkspaceView, ChooserRowsNameTheirOwnLinksInStoredOrder) {
  Window w;
  json::Json revision = {{"id", w.c2.sessionID}, {"cwd", "/work"}, {"history_base", {{"thread_id", w.c2.sessionID}}}};
  w.home.write("home/.codex/sessions/2026/01/02/rollout-2026-01-02T00-00-00-" + w.c2.sessionID + "_r1.jsonl",
               jsonLine({{"type", "session_meta"}, {"payload", revision}}));
  w.m().discoverConversations();
  w.pump();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1), RelayPair("P2", w.c2, w.l1), RelayPair("P3", w.c1, w.l1)};
  w.seed(records);
  w.click("Choose Codex\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  const auto rows = Window::rowTexts(w.chooserList());
  ASSERT_EQ(rows.size(), 2);
  for (const auto& row : rows) {
    const bool first = row.startsWith(QString::fromStdString(w.c1.title));
    EXPECT_EQ(row.count("\nUsed in: "), first ? 2 : 1) << row.toStdString();
    EXPECT_EQ(row.contains("\u00B7 P2"), !first) << row.toStdString();
    if (first) {
      EXPECT_LT(row.indexOf("\u00B7 P1"), row.indexOf("\u00B7 P3")) << row.toStdString();
    }
  }
}

TEST(WorkspaceView, ChooserExistingLinksImportAndAStaleError) {
  Window w;
  auto& model = w.m();
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, w.l1)};
  w.seed(records);
  chooseSourceCard(model, w.c1);
  w.pump();

  // Choosing a Claude destination for c1 offers its existing link above the conversations.
  w.chooseMenuItem(w.cardMenu("Claude"), "Choose existing conversation\u2026");
  EXPECT_TRUE(w.hasText("Existing links for this conversation"));
  ASSERT_EQ(Window::rowTexts(w.chooserList()).size(), 1);
  EXPECT_TRUE(Window::rowTexts(w.chooserList())
                  .front()
                  .contains("\nUsed in: " + QString::fromStdString(w.c1.title) + " \u00B7 P1"));
  w.click("Open link");
  EXPECT_FALSE(w.view->showsChooser());
  EXPECT_EQ(model.selectedPairID(), "P1");

  // A cancelled import changes nothing and closes the sheet.
  model.newLink();
  w.pump();
  w.click("Choose Claude\u2026");
  const Agent sourceBefore = model.source();
  w.chosenFile.reset();
  w.click("Import conversation\u2026");
  EXPECT_EQ(w.filePanels, 1);
  EXPECT_FALSE(w.view->showsChooser());
  EXPECT_EQ(model.source(), sourceBefore);
  EXPECT_EQ(model.destination(), other(sourceBefore));

  // A chosen file is loaded as the source of that agent.
  w.click("Choose Claude\u2026");
  w.chosenFile = w.l1.transcriptPath;
  w.click("Import conversation\u2026");
  EXPECT_EQ(model.source(), Agent::claude);
  EXPECT_EQ(model.conversation()->id, w.l1.sessionID);

  // An error left from earlier does not keep the sheet open after a pick that succeeds.
  model.setError("An older failure.");
  w.pump();
  w.chooseMenuItem(w.cardMenu("Codex"), "Choose existing conversation\u2026");
  ASSERT_TRUE(w.view->showsChooser());
  w.clickRow(w.chooserList(), w.chooserList().rowModel().rowCount() - 1);
  EXPECT_FALSE(w.view->showsChooser());
  EXPECT_FALSE(model.error());
}

// Counts widgets made and removed anywhere in the application while it lives.
struct WidgetCounter : QObject {
  int added = 0;
  int removed = 0;
  WidgetCounter() { qApp->installEventFilter(this); }
  ~WidgetCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) {
      auto* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType()) (event->type() == QEvent::ChildAdded ? added : removed)++;
    }
    return false;
  }
};

std::vector<Line> conversationLines(int count) {
  std::vector<Line> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back({i % 2 ? "assistant" : "user", "Message " + std::to_string(i) + " about the parser"});
  }
  return lines;
}

// How many rows a list shows at once at most (its rows here are at least a line of text and a
// line of speaker high).
int shownRows(ui::KelvoRowList& list) { return list.viewport()->height() / (2 * list.fontMetrics().height()) + 1; }

// Shows a 2,000-message Codex conversation and opens its message range.
ui::KelvoRowList& openLongRange(Window& w, const std::string& sessionID) {
  chooseSourceCard(w.m(), referenceOf(w.home.writeCodex(sessionID, conversationLines(2000), false, 400), Agent::codex));
  w.pump();
  w.click("Message range");
  EXPECT_TRUE(w.view->sheetList());
  for (int i = 0; i < 30; ++i) w.pump();
  return *w.view->sheetList();
}

// The user's place in the window (an open menu, a scrolled list, expanded groups, the note's
// focus) survives each kind of redraw that leaves its part alone.
TEST(WorkspaceView, TheUsersPlaceSurvivesTicksKeystrokesAndCatalogRefreshes) {
  struct Driver {
    const char* name;
    std::function<void(Window&, QPlainTextEdit&)> run;
  };
  const std::vector<Driver> drivers = {
      {"receipt tick",
       [](Window& w, QPlainTextEdit&) {
         w.m().checkRelayReceipts();
         w.pump();
       }},
      {"note keystroke",
       [](Window& w, QPlainTextEdit& editor) {
         QTest::keyClick(&editor, Qt::Key_A);
         w.pump();
       }},
      {"catalog refresh",
       [](Window& w, QPlainTextEdit&) {
         w.m().discoverConversations();
         w.pump();
       }},
  };
  for (const auto& driver : drivers) {
    SCOPED_TRACE(driver.name);
    Window w;
    auto& model = w.m();
    const auto longOne = referenceOf(
        w.home.writeCodex("0199cccc-0000-7000-8000-000000000009", conversationLines(60), false, 400), Agent::codex);
    RelayRecords records;
    records.pairs = {RelayPair("P1", longOne, w.l1), RelayPair("P2", w.c2, w.l1)};
    records.pairs.edit(1).archivedAt = date(4);
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.pump();
    model.setError("Couldn't check the delivery.\nThe transfer is kept.");
    w.pump();
    ASSERT_EQ(w.view->panel().snapshot().messages.size(), 60u);

    // "Closed links" and "Details" expanded, the message list scrolled, the note focused, a card's menu open.
    auto& sidebar = w.view->sidebarList();
    w.clickRow(sidebar, 1);
    ASSERT_TRUE(w.view->closedLinksExpanded());
    auto* details = w.view->findChild<QToolButton*>("errorDetailsToggle");
    w.click(details);
    ASSERT_TRUE(w.visible<QPlainTextEdit>("errorDetails").size() == 1u);
    auto& messages = w.view->panel().messageList();
    w.pump();
    auto* bar = messages.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();
    messages.selectAll();
    const QString selected = messages.selectedText();
    auto* editor = w.visible<QPlainTextEdit>("instructions").front();
    QApplication::setActiveWindow(w.view.get());
    editor->setFocus();
    w.pump();
    ASSERT_EQ(w.view->focusWidget(), editor);
    QToolButton* menuButton = w.cardMenu("Claude");
    ASSERT_TRUE(menuButton);
    QMenu* menu = menuButton->menu();
    menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    w.pump();
    ASSERT_TRUE(menu->isVisible());

    WidgetCounter counter;
    driver.run(w, *editor);
    driver.run(w, *editor);

    EXPECT_EQ(w.cardMenu("Claude"), menuButton);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(bar->value(), scrolled);
    EXPECT_EQ(messages.selectedText(), selected);
    EXPECT_TRUE(w.view->closedLinksExpanded());
    EXPECT_EQ(sidebar.rowModel().rowCount(), 3);
    EXPECT_TRUE(details->isChecked());
    EXPECT_EQ(w.visible<QPlainTextEdit>("errorDetails").size(), 1u);
    EXPECT_EQ(w.view->focusWidget(), editor);
    EXPECT_EQ(counter.added, 0);
    EXPECT_EQ(counter.removed, 0);
    menu->close();
  }
}

// A receipt check that finds nothing new changes nothing: no widget is made or removed, a text
// selection stays and the menu bar hears of no change; with a pending transfer only "Check
// delivery" waits meanwhile.
TEST(WorkspaceView, AReceiptTickWithNoChangeRedrawsNothing) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending transfer" : "draft");
    Window w;
    auto& model = w.m();
    RelayRecords records;
    records.pairs = {RelayPair("P1", w.c1, w.l1)};
    if (pending) records.transfers = {transfer("T1", "P1", Agent::codex)};
    w.seed(records);
    openDirection(model, records.pairs[0], Agent::codex);
    w.pump();
    int commandChanges = 0;
    w.view->setCommandsChangedHandler([&] { ++commandChanges; });
    const auto shown = w.view->panel().snapshot();
    // A selection in the saved message or the draft stays.
    auto& text = pending ? w.view->panel().savedMessage() : w.view->panel().messageList();
    text.selectAll();
    const QString selected = text.selectedText();
    ASSERT_FALSE(selected.isEmpty());

    WidgetCounter counter;
    for (int tick = 0; tick < 3; ++tick) {
      model.checkRelayReceipts();
      w.pump();
    }
    EXPECT_EQ(counter.added, 0);
    EXPECT_EQ(counter.removed, 0);
    EXPECT_EQ(w.view->panel().snapshot(), shown);
    EXPECT_EQ(text.selectedText(), selected);
    if (!pending) {
      EXPECT_EQ(commandChanges, 0);
    }
  }
}

// Rows wrap to their line limit, so two links whose titles differ only near the end can be told
// apart; a long message is cut to eight lines with an ellipsis.
TEST(WorkspaceView, RowsWrapToTheirLineLimits) {
  Window w;
  auto& model = w.m();
  const std::string common = "Keep nested quotes in the reader";
  auto claudeA = w.l1;
  claudeA.sessionID = "aaaaaaaa-1111-4111-8111-111111111111";
  claudeA.transcriptPath = "/nowhere/a.jsonl";
  claudeA.title = common + " (part A)";
  auto claudeB = claudeA;
  claudeB.sessionID = "bbbbbbbb-1111-4111-8111-111111111111";
  claudeB.transcriptPath = "/nowhere/b.jsonl";
  claudeB.title = common + " (part B)";
  RelayRecords records;
  records.pairs = {RelayPair("P1", w.c1, claudeA), RelayPair("P2", w.c1, claudeB)};
  w.seed(records);
  w.pump();
  auto& sidebar = w.view->sidebarList();
  ASSERT_EQ(sidebar.rowModel().rowCount(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& row = sidebar.rowModel().row(i);
    const QStringList shown = ui::shownLines(row.lines[0], sidebar.delegate().textWidth(sidebar.rowWidth(), row));
    EXPECT_GT(shown.size(), 1);
    EXPECT_LE(shown.size(), 4);
    EXPECT_TRUE(shown.front().startsWith(QString::fromStdString(claudeA.title.substr(0, 8))))
        << shown.join('|').toStdString();
    // Every line of the label is shown, nothing cut: both ends and the part where they differ.
    EXPECT_EQ(shown.join("").replace(QChar(0x00A0), ' ').toStdString(),
              (i == 0 ? claudeA : claudeB).title + " \u21C4 " + w.c1.title);
    // "work · 00000001" is one name: no line ends at its "·".
    for (const QString& line : shown) EXPECT_FALSE(line.trimmed().endsWith(QChar(0x00B7))) << line.toStdString();
  }
  EXPECT_FALSE(sidebar.verticalScrollBar()->isVisible());  // two rows fit
  w.picture("long-title-sidebar");

  // A message of forty lines shows eight in the range sheet, the last cut with an ellipsis.
  std::string longText;
  for (int i = 1; i <= 40; ++i) longText += "Line " + std::to_string(i) + " of a long explanation\n";
  const auto longOne = referenceOf(
      w.home.writeCodex("0199cccc-0000-7000-8000-000000000008", {{"user", longText}, {"assistant", "Done."}}),
      Agent::codex);
  chooseSourceCard(model, longOne);
  w.pump();
  w.click("Message range");
  auto& range = *w.view->sheetList();
  ASSERT_EQ(range.rowModel().rowCount(), 2);
  const auto& row = range.rowModel().row(0);
  const QStringList shown = ui::shownLines(row.lines[1], range.delegate().textWidth(range.rowWidth(), row));
  EXPECT_EQ(shown.size(), 8);
  EXPECT_TRUE(shown.front().startsWith("Line 1 "));
  EXPECT_TRUE(shown.back().endsWith("\u2026")) << shown.back().toStdString();
  w.picture("long-message-range", w.view->sheet());
}

// Presses the left button at `from` in a list and drags to `to`.
void drag(ui::KelvoRowList& list, QPoint from, QPoint to) {
  QTest::mousePress(list.viewport(), Qt::LeftButton, {}, from);
  QMouseEvent move(QEvent::MouseMove, to, list.viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(list.viewport(), &move);
  QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, to);
}

// The top of a row's text (its last line group) in the list's viewport.
int textTop(ui::KelvoRowList& list, int row) {
  const ui::ListRow made = list.rowModel().row(row);
  return list.visualRect(list.rowModel().index(row)).top() +
         list.delegate().groupTop(made, static_cast<int>(made.lines.size()) - 1,
                                  list.delegate().textWidth(list.rowWidth(), made));
}

// A message of thirty lines is shown whole in the draft, and a saved transfer of thirty lines in
// the pending view. The mouse and the keyboard select its text (not the speaker), and Ctrl+C
// copies the selection as plain text.
TEST(WorkspaceView, LongMessagesAreShownWholeAndSelectable) {
  std::string longText;
  for (int i = 1; i <= 30; ++i) {
    longText += "Line " + std::to_string(i) + " of a long explanation" + (i < 30 ? "\n" : "");
  }
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "saved message" : "draft");
    Window w;
    const auto source = referenceOf(
        w.home.writeCodex("0199cccc-0000-7000-8000-00000000000b", {{"user", longText}, {"assistant", "Done."}}),
        Agent::codex);
    RelayRecords records;
    records.pairs = {RelayPair("P1", source, w.l1)};
    if (pending) {
      auto saved = transfer("T1", "P1", Agent::codex);
      saved.payload = longText;
      records.transfers = {saved};
    }
    w.seed(records);
    openDirection(w.m(), records.pairs[0], Agent::codex);
    w.pump();
    auto& list = pending ? w.view->panel().savedMessage() : w.view->panel().messageList();
    ASSERT_TRUE(list.isVisible());
    // All thirty lines are laid out and drawn.
    const int lineHeight = QFontMetrics(KelvoTheme::body()).lineSpacing();
    EXPECT_GE(list.visualRect(list.rowModel().index(0)).height(), 30 * lineHeight);
    w.picture(pending ? "long-saved-message" : "long-draft-message");

    // The keyboard: a click before the first character, then Shift+Down three times.
    QApplication::setActiveWindow(w.view.get());
    const int top = textTop(list, 0);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(1, top + 2));
    EXPECT_EQ(w.view->focusWidget(), &list);
    for (int i = 0; i < 3; ++i) QTest::keyClick(&list, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(list.selectedText(),
              "Line 1 of a long explanation\nLine 2 of a long explanation\nLine 3 of a long explanation\n");
    // The mouse: dragged from the start of the second line into the fourth.
    drag(list, QPoint(1, top + lineHeight + 2), QPoint(30, top + 3 * lineHeight + 2));
    const QString dragged = list.selectedText();
    EXPECT_TRUE(dragged.startsWith("Line 2 of a long explanation\nLine 3 of a long explanation\nLi"))
        << dragged.toStdString();
    EXPECT_FALSE(dragged.contains("Line 4 of"));
    w.picture(pending ? "long-saved-message-selected" : "long-draft-message-selected");
    // Everything, copied as plain text.
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), pending ? longText : longText + "\n\nDone.");
  }
}

// Terminal output copied into a conversation keeps its escape sequences. The window shows it as the
// agents' editors show it pasted (for this paste Claude Code's screen showed the words below): the
// colours, the hyperlink's address and the bell gone, never a box; a long one is cut into pieces as
// shown, so no piece begins inside a sequence.
TEST(WorkspaceView, TerminalOutputReadsAsTheEditorsShowIt) {
  const std::string colours =
      "build log:\n\033[1;31merror\033[0m: see \033]8;;file:///src/a.c\007a.c\033]8;;\007 line 3\n"
      "\033[32mPASS\033[0m all \a bell \033(B done";
  const std::string shown = "build log:\nerror: see a.c line 3\nPASS all  bell  done";
  std::string longOutput = colours, longShown = shown;
  while (longOutput.size() < 3 * ui::textPieceBytes) {
    longOutput += "\n" + colours;
    longShown += "\n" + shown;
  }
  for (const bool pending : {false, true}) {
    for (const bool isLong : {false, true}) {
      SCOPED_TRACE(std::string(pending ? "saved message" : "draft") + (isLong ? ", long" : ""));
      Window w;
      const std::string& text = isLong ? longOutput : colours;
      const auto source = referenceOf(
          w.home.writeCodex("0199cccc-0000-7000-8000-00000000000d", {{"user", text}, {"assistant", "Done."}}),
          Agent::codex);
      RelayRecords records;
      records.pairs = {RelayPair("P1", source, w.l1)};
      if (pending) {
        auto saved = transfer("T1", "P1", Agent::codex);
        saved.payload = text;
        records.transfers = {saved};
      }
      w.seed(records);
      openDirection(w.m(), records.pairs[0], Agent::codex);
      w.pump();
      auto& list = pending ? w.view->panel().savedMessage() : w.view->panel().messageList();
      ASSERT_TRUE(list.isVisible());
      if (isLong) {
        EXPECT_GT(list.rowModel().rowCount(), pending ? 1 : 2);
      }
      QApplication::setActiveWindow(w.view.get());
      QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(1, textTop(list, 0) + 2));
      QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
      EXPECT_EQ(list.selectedText().toStdString(), (isLong ? longShown : shown) + (pending ? "" : "\n\nDone."));
      if (!isLong) w.picture(pending ? "terminal-output-saved" : "terminal-output-draft");
    }
  }
}

// A pasted log of a megabyte is laid out a piece at a time, only where it is seen: its end can be
// scrolled to, a selection across the pieces copies the text as it was, and so does copying it all.
TEST(WorkspaceView, AMegabyteMessageIsLaidOutInPiecesAsItIsSeen) {
  Window w;
  std::string log;
  for (int line = 0; log.size() < 1024 * 1024; ++line) {
    log += "2026-12-15 23:45:54 worker-" + std::to_string(line % 8) + " request " + std::to_string(line) + " took " +
           std::string(static_cast<std::size_t>(line % 70), line % 3 ? 'x' : ' ') + " ms";
    log += line % 500 == 0 ? std::string(6000, 'y') + "\u00e9\u4e2d\n" : "\n";  // now and then a line with no space
  }
  chooseSourceCard(w.m(), referenceOf(w.home.writeCodex("0199cccc-0000-7000-8000-00000000000c",
                                                         {{"user", log}, {"assistant", "Done."}}),
                                      Agent::codex));
  w.pump();
  auto& list = w.view->panel().messageList();
  const int rows = list.rowModel().rowCount();
  ASSERT_GT(rows, 200);
  EXPECT_LE(static_cast<int>(list.measuredRows()), 2 * shownRows(list));

  auto* bar = list.verticalScrollBar();
  bar->setValue(bar->maximum());
  w.pump();
  EXPECT_EQ(list.indexAt(QPoint(20, list.viewport()->height() - 1)).row(), rows - 1);
  bar->setValue(bar->maximum() / 2);
  w.pump();
  EXPECT_LE(static_cast<int>(list.measuredRows()), 4 * shownRows(list));

  // From the last lines of one piece into the next.
  const QModelIndex piece = list.indexAt(QPoint(20, 0));
  const QRect rect = list.visualRect(piece);
  ASSERT_LT(rect.bottom() + 40, list.viewport()->height());
  drag(list, QPoint(60, rect.bottom() - 20), QPoint(60, rect.bottom() + 30));
  const std::string selected = list.selectedText().toStdString();
  EXPECT_GT(selected.size(), 60u);
  EXPECT_NE(log.find(selected), std::string::npos) << selected;
  w.picture("megabyte-message-selected");

  QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().toStdString() == log + "\n\nDone.");
  EXPECT_LE(static_cast<int>(list.measuredRows()), 6 * shownRows(list));
}

// Megabytes of long messages (a long transcript just read) are cut into pieces away from the
// window's thread: meanwhile the panel says it is reading them; then the rows are there, and a
// later redraw of the same messages cuts nothing again.
TEST(WorkspaceView, ManyLongMessagesAreCutAwayFromTheWindowsThread) {
  Window w;
  std::string text;
  for (int line = 0; text.size() < 700 * 1024; ++line) text += "Line " + std::to_string(line) + " of a long reply\n";
  std::vector<Line> lines;
  for (int i = 0; i < 8; ++i)
    lines.push_back({i % 2 ? "assistant" : "user", "Part " + std::to_string(i) + "\n" + text});
  chooseSourceCard(w.m(), referenceOf(w.home.writeCodex("0199cccc-0000-7000-8000-00000000000d", lines), Agent::codex));
  auto* reading = w.view->panel().findChild<QLabel*>("readingMessages");
  ASSERT_NE(reading, nullptr);
  auto& list = w.view->panel().messageList();
  // Step by step, as the application's loop would: the sign shows while the cut is away.
  bool sawReading = false;
  w.executor.holdBackground(true);
  for (int step = 0; step < 1000; ++step) {
    if (w.executor.readyCount() > 0) {
      w.executor.runReady();
    } else if (w.executor.pendingBackground() > 0) {
      w.executor.runBackground();
    } else {
      break;
    }
    QApplication::processEvents();
    if (!reading->isHidden()) {
      sawReading = true;
      EXPECT_TRUE(list.isHidden());
      EXPECT_EQ(list.rowModel().rowCount(), 0);
    }
  }
  w.executor.holdBackground(false);
  w.pump();
  EXPECT_TRUE(sawReading);
  EXPECT_TRUE(reading->isHidden());
  EXPECT_FALSE(list.isHidden());
  const int rows = list.rowModel().rowCount();
  EXPECT_GT(rows, 8 * 2);

  // A receipt check that changes nothing shows the rows as they were, without reading again.
  w.m().checkRelayReceipts();
  QApplication::processEvents();
  EXPECT_TRUE(reading->isHidden());
  w.pump();
  EXPECT_EQ(list.rowModel().rowCount(), rows);
  QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
  // Each message whole, one after another.
  std::string all;
  for (const Line& line : lines) all += (all.empty() ? "" : "\n\n") + line.text;
  EXPECT_TRUE(QGuiApplication::clipboard()->text().toStdString() == all);
}

// Pieces of a long text are at most the size given, join to the text exactly, end after a line
// break or a space where one lies in their second half, never inside a character, and hold at
// most 256 line breaks.
TEST(RowList, LongTextsAreCutIntoPiecesThatJoinExactly) {
  const struct {
    const char* name;
    std::string text;
    std::string piecesEndWith;  // each piece but the last ends with one of these
  } cases[] = {
      {"short", "one line", ""},
      {"lines",
       [] {
         std::string text;
         for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the log\n";
         return text;
       }(),
       "\n"},
      {"words",
       [] {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += "word ";
         return text;
       }(),
       " "},
      {"one long word of two- and four-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < 3000; ++i) text += i % 2 ? "\u00e9" : "\U0001F600";
         return text;
       }(),
       ""},
      {"empty lines", std::string(1000, '\n'), "\n"},
      // Whole letters under their marks: the next piece starts with a letter.
      {"letters under a few marks",
       [] {
         std::string text;
         for (int i = 0; i < 400; ++i) text += "e\u0301\u0302\u0303\u0304\u0305";
         return text;
       }(),
       ""},
      // One letter under more marks than a piece holds: cut between its code points.
      {"a letter under thousands of marks",
       [] {
         std::string text = "a";
         for (int i = 0; i < 3000; ++i) text += "\u0301";
         return text;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = ui::textPieceEnds(c.text, 512);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), c.text.size());
    std::string joined;
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      ASSERT_GT(ends[i], start);
      const std::string piece = c.text.substr(start, ends[i] - start);
      EXPECT_LE(piece.size(), 512u);
      EXPECT_LE(std::count(piece.begin(), piece.end(), '\n'), 256);
      // Whole characters: the piece reads as UTF-8 and back unchanged.
      EXPECT_EQ(QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())).toStdString(), piece);
      if (i + 1 < ends.size() && !c.piecesEndWith.empty()) {
        EXPECT_NE(c.piecesEndWith.find(piece.back()), std::string::npos) << i;
      }
      if (i > 0 && std::string_view(c.name) == "letters under a few marks") {
        EXPECT_EQ(piece.front(), 'e') << i;
      }
      joined += piece;
      start = ends[i];
    }
    EXPECT_EQ(joined, c.text);
  }
}

// A click in a long message range moves only the highlight: the list keeps its place instead of
// being laid out again from the top.
TEST(WorkspaceView, AClickInALongRangeKeepsItsPlace) {
  Window w;
  auto& model = w.m();
  auto& range = openLongRange(w, "0199cccc-0000-7000-8000-000000000009");
  auto* bar = range.verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  w.pump();
  const int place = bar->value();
  const QModelIndex clicked = range.indexAt(QPoint(20, 40));
  ASSERT_GT(clicked.row(), 100);
  // The panel's list of the messages to send starts over at the clicked message; it measures only
  // the rows it shows, not the thousand-odd from there on.
  ui::KelvoRowList* panel = nullptr;
  for (auto* list : w.view->findChildren<ui::KelvoRowList*>()) {
    if (list != &range && list->rowModel().rowCount() == 2000) panel = list;
  }
  ASSERT_NE(panel, nullptr);
  for (int i = 0; i < 30; ++i) w.pump();
  const auto measured = panel->delegate().layouts();

  QTest::mouseClick(range.viewport(), Qt::LeftButton, {}, range.visualRect(clicked).center());
  for (int i = 0; i < 30; ++i) w.pump();
  EXPECT_LT(panel->rowModel().rowCount(), 2000);
  EXPECT_LE(panel->delegate().layouts() - measured, 2 * shownRows(*panel));
  EXPECT_EQ(model.selectedStartMessageID(), model.conversation()->messages[static_cast<std::size_t>(clicked.row())].id);
  EXPECT_TRUE(range.rowModel().row(clicked.row()).selected);
  EXPECT_EQ(bar->value(), place);
  EXPECT_EQ(range.indexAt(QPoint(20, 40)).row(), clicked.row());
}

// A closed range opens again as it was left while the model shows the same messages: the same
// list at the same place, with no row measured again. Once the model shows other messages the
// kept range is let go, and the next one is drawn from those.
TEST(WorkspaceView, ARangeOpensAgainAsItWasLeft) {
  Window w;
  auto& model = w.m();
  QPointer<ui::KelvoRowList> range = &openLongRange(w, "0199cccc-0000-7000-8000-00000000000a");
  auto* bar = range->verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  w.pump();
  const int place = bar->value();
  const auto measured = range->delegate().layouts();
  w.click("Done");
  EXPECT_FALSE(w.view->sheet());

  w.click("Message range");
  ASSERT_TRUE(w.view->showsHistory());
  EXPECT_EQ(w.view->sheetList(), range.data());
  for (int i = 0; i < 30; ++i) w.pump();
  EXPECT_EQ(range->delegate().layouts(), measured);
  EXPECT_EQ(bar->value(), place);
  EXPECT_TRUE(w.hasText("Codex message range"));
  w.click("Done");

  chooseSourceCard(model, w.c1);
  w.pump();
  EXPECT_TRUE(range.isNull());
  w.click("Message range");
  ASSERT_TRUE(w.view->showsHistory());
  EXPECT_EQ(Window::rowTexts(*w.view->sheetList()).size(), 4);
}

// A long list measures only the rows in and near its view, and keeps their heights: scrolled to
// its middle and its end it shows the last row at the bottom, and back at the top it shows the
// same rows in the same places without measuring any again. A wider window measures the rows in
// sight again at the new width, and only those.
TEST(WorkspaceView, ALongListScrolledFarAndBackShowsTheSameRows) {
  Window w;
  std::vector<Line> lines;
  for (int i = 0; i < 2000; ++i) {
    lines.push_back({i % 2 ? "assistant" : "user",
                     "Message " + std::to_string(i) +
                         " about the parser, which still breaks the third field of a line that ends in an escape "
                         "after nested quotes, and the reader that skips the line after it"});
  }
  chooseSourceCard(
      w.m(), referenceOf(w.home.writeCodex("0199cccc-0000-7000-8000-00000000000a", lines, false, 400), Agent::codex));
  w.pump();
  ui::KelvoRowList* list = nullptr;
  for (auto* candidate : w.view->findChildren<ui::KelvoRowList*>()) {
    if (candidate->rowModel().rowCount() == 2000) list = candidate;
  }
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 30; ++i) w.pump();
  // The rows in sight, each by its text and place.
  const auto inSight = [&] {
    std::vector<std::pair<std::string, QRect>> rows;
    for (int y = 0; y < list->viewport()->height(); y += 10) {
      const QModelIndex index = list->indexAt(QPoint(20, y));
      if (index.isValid() && (rows.empty() || rows.back().second != list->visualRect(index))) {
        rows.emplace_back(list->rowModel().data(index, Qt::DisplayRole).toString().toStdString(),
                          list->visualRect(index));
      }
    }
    return rows;
  };
  const auto top = inSight();
  ASSERT_GT(top.size(), 1u);
  EXPECT_NE(top.front().first.find("Message 0 about"), std::string::npos) << top.front().first;
  auto* bar = list->verticalScrollBar();
  for (const int place : {bar->maximum() / 2, bar->maximum()}) {
    bar->setValue(place);
    w.pump();
  }
  const auto end = inSight();
  ASSERT_FALSE(end.empty());
  EXPECT_NE(end.back().first.find("Message 1999 about"), std::string::npos) << end.back().first;
  EXPECT_LE(static_cast<int>(list->measuredRows()), 6 * shownRows(*list));  // the top, the middle and the end
  const auto measured = list->delegate().layouts();
  bar->setValue(0);
  w.pump();
  EXPECT_EQ(inSight(), top);
  EXPECT_EQ(list->delegate().layouts(), measured);

  const int height = list->visualRect(list->rowModel().index(0)).height();
  w.view->resize(1700, 760);
  for (int i = 0; i < 30; ++i) w.pump();
  EXPECT_GT(list->delegate().layouts(), measured);
  EXPECT_LE(list->delegate().layouts() - measured, 2 * shownRows(*list));
  EXPECT_LT(list->visualRect(list->rowModel().index(0)).height(), height);  // fewer lines at the wider width
}

// The flat table of row heights finds every height it was given through its growth, a height
// given again replaces the first, and it answers nothing for keys it never saw (0 included).
TEST(RowHeights, KeepsEveryHeightThroughGrowth) {
  ui::RowHeights heights;
  std::mt19937_64 random(33);
  std::vector<std::uint64_t> keys = {0, 1, ~std::uint64_t{0}};
  for (int i = 0; i < 5000; ++i) keys.push_back(random());
  EXPECT_FALSE(heights.find(0));
  for (std::size_t i = 0; i < keys.size(); ++i) heights.insert(keys[i], static_cast<int>(i % 900));
  heights.insert(keys[7], 1234);
  heights.insert(random(), 70000);  // too tall to keep: measured again when asked
  EXPECT_EQ(heights.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(heights.find(keys[i]), i == 7 ? 1234 : static_cast<int>(i % 900)) << i;
  }
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(heights.find(random()));
  heights.clear();
  EXPECT_FALSE(heights.find(keys[3]));
}

// Escape does what the sheet's own closing button does: it closes the chooser (clearing append
// mode) and does nothing while the closing button is disabled.
TEST(WorkspaceView, EscapeDoesWhatTheClosingButtonDoes) {
  Window w;
  auto& model = w.m();
  openSendablePair(w.executor, model, w.c1, w.l1);
  w.pump();
  w.click("Message range");
  ASSERT_TRUE(w.view->showsHistory());
  HeldSend send(w.executor, model);
  w.pump();
  QTest::keyClick(w.view->sheet(), Qt::Key_Escape);
  w.pump();
  EXPECT_TRUE(w.view->showsHistory());  // "Done" is disabled while a transfer is being sent
  send.release();
  w.pump();
  QTest::keyClick(w.view->sheet(), Qt::Key_Escape);
  w.pump();
  EXPECT_FALSE(w.view->showsHistory());
  EXPECT_FALSE(w.view->sheet());
}

// Help texts name the menus' shortcuts as this platform writes them.
TEST(WorkspaceView, HelpTextsNameTheMenuShortcuts) {
  Window w;
  EXPECT_EQ(w.button("+ New link")->toolTip(), "New link (Ctrl+N)");
  EXPECT_EQ(w.button("Ask ChatGPT")->toolTip(), "Ask ChatGPT (Shift+Ctrl+A)");
  EXPECT_EQ(w.button("Refresh conversation")->toolTip(), "Refresh conversation (Ctrl+R)");
  chooseSourceCard(w.m(), w.c1);
  w.pump();
  EXPECT_EQ(w.button("Copy message")->toolTip(), "Copy for manual sending (Shift+Ctrl+C)");
}

TEST(WorkspaceView, DarkPaletteFollowsTheAppearance) {
  Window w;
  chooseSourceCard(w.m(), w.c1);
  w.pump();
  QPalette dark = w.view->palette();
  dark.setColor(QPalette::Window, QColor(0x20, 0x23, 0x29));
  dark.setColor(QPalette::Base, QColor(0x29, 0x2D, 0x34));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Button, QColor(0x30, 0x33, 0x39));
  w.view->setPalette(dark);
  w.pump();
  auto* content = w.view->findChild<QWidget*>("panelContent");
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->styleSheet().contains("#202329"));
  w.picture("dark");
}

// Rows of one to five wrapped lines in no order, so the heights a list estimates for rows it has
// not measured are wrong by turns; each row's id is its number.
std::vector<ui::ListRow> unevenRows(int count) {
  std::vector<ui::ListRow> rows;
  for (int i = 0; i < count; ++i) {
    std::string text = "Row " + std::to_string(i);
    for (int word = 0; word < (i * 7919) % 5 * 14; ++word) text += " wrapping";
    ui::ListRow row;
    row.id = std::to_string(i);
    row.lines = {{QString::fromStdString(text), QFont(), false, 8}};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows measured as they come near keep what is in sight in place: scrolling up a step at a time
// from the middle of a long list (whose rows above were estimated), the row at the top moves by
// exactly the step each time; a wider list keeps the same row at its top; the scroll bar's end
// shows the last row at the bottom.
TEST(RowList, WhatIsInSightStaysWhileHeightsAroundItAreCorrected) {
  test::offscreenWidgetsApp();
  ui::KelvoRowList list(ui::ListLook{});
  list.resize(420, 300);
  list.setRows(unevenRows(3000));
  list.show();
  QApplication::processEvents();
  auto* bar = list.verticalScrollBar();
  bar->setValue(bar->maximum() / 2);
  QApplication::processEvents();
  for (int step = 0; step < 60; ++step) {
    const QModelIndex top = list.indexAt(QPoint(20, 0));
    ASSERT_TRUE(top.isValid());
    const int before = list.visualRect(top).top();
    bar->setValue(bar->value() - 24);
    QApplication::processEvents();
    ASSERT_EQ(list.visualRect(top).top(), before + 24) << "step " << step;
  }
  EXPECT_LT(list.measuredRows(), 200u);

  const QModelIndex top = list.indexAt(QPoint(20, 0));
  list.resize(560, 300);
  QApplication::processEvents();
  EXPECT_EQ(list.indexAt(QPoint(20, 0)), top);

  bar->setValue(bar->maximum());
  QApplication::processEvents();
  const QRect last = list.visualRect(list.rowModel().index(2999));
  EXPECT_EQ(last.bottom(), list.viewport()->height() - 1);
  EXPECT_EQ(list.indexAt(QPoint(20, list.viewport()->height() - 1)).row(), 2999);
}

// The keyboard moves through the rows, bringing each into sight, and Return picks the one reached.
TEST(RowList, KeysMoveThroughTheRowsAndReturnPicksOne) {
  test::offscreenWidgetsApp();
  ui::KelvoRowList list(ui::ListLook{});
  list.resize(420, 300);
  auto rows = unevenRows(500);
  rows[498].enabled = false;
  list.setRows(rows);
  std::vector<std::string> picked;
  list.onActivated = [&](const std::string& id) { picked.push_back(id); };
  list.show();
  QApplication::processEvents();
  const struct {
    std::vector<Qt::Key> keys;
    std::string picked;
  } cases[] = {
      {{Qt::Key_Down, Qt::Key_Down}, "1"}, {{Qt::Key_End}, "499"},
      {{Qt::Key_End, Qt::Key_Up}, "497"},  // the disabled row is passed over
      {{Qt::Key_End, Qt::Key_Home}, "0"},  {{Qt::Key_Home, Qt::Key_PageDown, Qt::Key_PageDown}, ""},
  };
  for (const auto& keys : cases) {
    picked.clear();
    list.setCurrentIndex({});
    for (const Qt::Key key : keys.keys) QTest::keyClick(&list, key);
    QApplication::processEvents();
    const QModelIndex current = list.currentIndex();
    ASSERT_TRUE(current.isValid());
    EXPECT_TRUE(list.viewport()->rect().contains(list.visualRect(current))) << current.row();
    QTest::keyClick(&list, Qt::Key_Return);
    ASSERT_EQ(picked.size(), 1u);
    if (keys.picked.empty()) {
      EXPECT_GT(current.row(), 2);  // two pages down
    } else {
      EXPECT_EQ(picked.front(), keys.picked);
    }
  }
}

// Screen readers see the rows as a list's items, each read by its text.
TEST(RowList, ScreenReadersSeeItsRows) {
  test::offscreenWidgetsApp();
  QAccessible::setActive(true);
  ui::KelvoRowList list(ui::ListLook{});
  list.resize(420, 300);
  list.setRows(unevenRows(3));
  list.show();
  QApplication::processEvents();
  QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&list);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->role(), QAccessible::List);
  ASSERT_EQ(shown->childCount(), 3);
  EXPECT_EQ(shown->child(0)->text(QAccessible::Name), "Row 0");
  QAccessible::setActive(false);
}

}}  // namespace
}  // namespace kelvo
