// The consultation sheet on the offscreen platform, driven by clicks and typing, over a real
// consultation model that talks to the fake Dia in virtual time. A picture of each main state is
// saved under the build folder for review (never compared).

#include "Kelvo/UI/Consultation/ChatGPTConsultationView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeDia.h"
#include "support/TemporaryFolder.h"
#include "support/OffscreenWidgetsApp.h"
#include "support/TestPaths.h"

using namespace kelvo;
using namespace std::chrono_literals;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using View = ChatGPTConsultationView;

namespace { namespace KELVO_UNITY_ID {

// Each test starts with the sheet shown over a fresh model and desktop. The member order matters:
// the fake Dia needs the desktop, and the model needs the sender and the folder, so each is
// declared after what it is built from.
class ConsultationSheet : public ::testing::Test {
 public:
  // The application object must exist before the first widget, so it comes first. The two files
  // written here hold 7 and 25 bytes, which is where the "2 files · 32 bytes" expected later comes
  // from; changing their text changes that line.
  ConsultationSheet() {
    test::offscreenWidgetsApp();
    folder.write("repo/README.md", "# Demo\n");
    folder.write("repo/src/main.cpp", "int main() { return 0; }\n");
    fs::create_directories(folder / "tmp");
    kelvoApp = &desktop.addOwnApplication();
    desktop.setFrontmost(kelvoApp->pid);
    // The model's own seam: the sheet installs its dialog only on a model without a picker.
    model.setFolderPicker([this] {
      ++dialogs;
      return chosen;
    });
    // Closing is reported through this callback, which here just counts, so a test can tell a
    // refused close from an accepted one.
    view = std::make_unique<View>(model, [this] { ++dismissed; });
    view->show();
  }
  // The sheet goes while the model it was built on and the counter its callback writes still
  // exist.
  ~ConsultationSheet() override { view.reset(); }

  // Lets the model's notifications reach the sheet.
  void turn() { executor.runUntilIdle(); }
  // Runs the model's work to its end, with a limit of 200 virtual seconds, then delivers the
  // notifications still queued so the sheet shows the final state. It asserts nothing itself; the
  // checks after it show whether the work ended as expected.
  void settle() {
    executor.runUntil([&] { return !model.isBusy(); }, 200s);
    executor.runUntilIdle();
  }
  // A real mouse event, not a call to click(): it goes through the widget's own handling, and a
  // disabled button ignores it.
  void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // The state becomes part of the file name: "ready" gives consultation-sheet-ready.png. An image
  // that cannot be saved does not fail the test.
  void picture(const std::string& state) {
    const fs::path dir = fs::path(KELVO_BINARY_DIR) / "pictures";
    fs::create_directories(dir);
    view->grab().save(QString::fromStdString((dir / ("consultation-sheet-" + state + ".png")).string()));
  }
  // Reads the label rather than the model, so the tests check the words a user sees.
  std::string status() const { return view->statusLabel()->text().toStdString(); }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  test::TemporaryFolder folder;
  test::FakeDia dia{desktop};
  ChatGPTBrowserSender sender;
  // The model receives the path of "tmp" before the constructor body creates that folder, because
  // members are built first.
  ChatGPTConsultationModel model{sender, {}, folder / "tmp"};
  // What the next folder dialog answers. Empty stands for a cancelled dialog, so a test sets it
  // before clicking the folder button.
  std::optional<fs::path> chosen;
  int dialogs = 0;
  int dismissed = 0;
  // Held by pointer so that a test can destroy the sheet and build another over the same model.
  std::unique_ptr<View> view;
  // Not owned here: it points to the application registered with the desktop.
  platform::sim::SimApplication* kelvoApp = nullptr;
};

TEST_F(ConsultationSheet, FirstOpeningAsksForAFolder) {
  EXPECT_EQ(status(), "Choose a folder.");
  // isVisible() is also false below a hidden parent, so this check means something only because
  // the fixture has shown the sheet.
  EXPECT_FALSE(view->sourceFolderLabel()->isVisible());
  EXPECT_FALSE(view->conversationLink()->isVisible());
  EXPECT_FALSE(view->sendButton()->isEnabled());
  EXPECT_EQ(view->checkButton()->text(), "Check connection");
  EXPECT_TRUE(view->checkButton()->isEnabled());
  EXPECT_TRUE(view->chooseFolderButton()->isEnabled());
  EXPECT_TRUE(view->questionEditor()->isEnabled());
  EXPECT_EQ(view->questionEditor()->accessibleName(), "Question for ChatGPT");
  EXPECT_EQ(view->size(), QSize(640, 620));
  picture("no-folder");

  // A cancelled dialog changes nothing.
  click(view->chooseFolderButton());
  turn();
  // One dialog proves that the click reached the picker, so the unchanged status comes from the
  // cancelled choice and not from a missed click.
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(status(), "Choose a folder.");
}

// Follows one question through preparing, sending, checking and a second folder choice. The steps
// build on each other: the blanks typed first, the count of sends and the count of dismissals are
// all checked again further on.
TEST_F(ConsultationSheet, FromFolderToDeliveredAndCheckedAgain) {
  chosen = folder / "repo";
  click(view->chooseFolderButton());
  // Preparing: the spinner stands by the folder button; typing and closing still work.
  EXPECT_EQ(status(), "Preparing files to send…");
  // The executor has not run since the click, so the preparation is still pending and its passing
  // state can be examined. A settle() before these checks would skip past it.
  EXPECT_FALSE(view->chooseFolderButton()->isEnabled());
  EXPECT_TRUE(view->folderProgress()->isVisible());
  EXPECT_FALSE(view->actionProgress()->isVisible());
  EXPECT_TRUE(view->closeButton()->isEnabled());
  EXPECT_FALSE(view->checkButton()->isEnabled());
  EXPECT_TRUE(view->questionEditor()->isEnabled());
  QTest::keyClicks(view->questionEditor(), "   ");
  // The blanks reach the model untrimmed, and they are still in front of the question in the later
  // checks.
  EXPECT_EQ(model.question(), "   ");
  picture("preparing");

  settle();
  ASSERT_TRUE(model.archive());
  EXPECT_EQ(status(), "Enter a question to send.");
  EXPECT_TRUE(view->sourceFolderLabel()->isVisible());
  EXPECT_EQ(view->sourceFolderLabel()->text().toStdString(), model.archive()->sourceFolder.string());
  EXPECT_EQ(view->countLabel()->text().toStdString(), "2 files · 32 bytes (uncompressed)");
  // The compressed size is not a fixed number, so the expected text is built from the archive's
  // own count with the sheet's formatter.
  EXPECT_EQ(view->zipLabel()->text().toStdString(),
            "ZIP attachment: " + View::formattedByteCount(model.archive()->archiveByteCount));
  EXPECT_FALSE(view->folderProgress()->isVisible());
  // Only blanks so far: Send stays off until a visible character is typed.
  EXPECT_FALSE(view->sendButton()->isEnabled());
  // The typing goes on after the three blanks already there, which gives "   Where is main?".
  QTest::keyClicks(view->questionEditor(), "Where is main?");
  turn();
  EXPECT_EQ(model.question(), "   Where is main?");
  EXPECT_TRUE(view->sendButton()->isEnabled());
  picture("ready");

  // As with preparing, the checks up to settle() see the busy state because no queued work has run
  // yet.
  click(view->sendButton());
  EXPECT_EQ(status(), "Sending the ZIP and question to ChatGPT in Dia…");
  EXPECT_FALSE(view->sendButton()->isEnabled());
  EXPECT_FALSE(view->questionEditor()->isEnabled());
  EXPECT_FALSE(view->closeButton()->isEnabled());
  EXPECT_FALSE(view->checkButton()->isEnabled());
  EXPECT_FALSE(view->chooseFolderButton()->isEnabled());
  EXPECT_TRUE(view->actionProgress()->isVisible());
  picture("sending");
  click(view->closeButton());  // cannot close while sending
  EXPECT_EQ(dismissed, 0);

  settle();
  // Exactly one press, although the sheet was clicked again while the sending was under way.
  EXPECT_EQ(dia.sendPresses(), 1);
  // Just the beginning is compared, since the message goes on after the model's name.
  EXPECT_THAT(status(), StartsWith("Question and ZIP delivered. Selected model: GPT-5"));
  EXPECT_EQ(view->checkButton()->text(), "Check delivery");
  EXPECT_TRUE(view->checkButton()->isEnabled());
  EXPECT_FALSE(view->questionEditor()->isEnabled());
  EXPECT_FALSE(view->sendButton()->isEnabled());
  // After a delivery the question and Send are locked; choosing a folder is what opens the sheet
  // for another consultation.
  EXPECT_TRUE(view->chooseFolderButton()->isEnabled());
  EXPECT_TRUE(view->conversationLink()->isVisible());
  picture("sent");

  // The link opens the conversation with the system's handler.
  emit view->conversationLink()->linkActivated("open");
  // Fatal on purpose: back() on an empty list would be undefined.
  ASSERT_FALSE(desktop.openedURLs().empty());
  EXPECT_EQ(desktop.openedURLs().back(), dia.url());

  click(view->checkButton());
  EXPECT_EQ(status(), "Checking delivery of the question and ZIP…");
  EXPECT_FALSE(view->checkButton()->isEnabled());
  EXPECT_EQ(view->checkButton()->text(), "Check delivery");
  EXPECT_FALSE(view->closeButton()->isEnabled());
  EXPECT_TRUE(view->actionProgress()->isVisible());
  picture("checking");
  settle();
  EXPECT_EQ(status(), "Question and ZIP delivered. Read the reply in ChatGPT.");
  // Checking the delivery must not send anything again, so the count is still one.
  EXPECT_EQ(dia.sendPresses(), 1);

  // A new folder brings the connection check back and removes the link.
  click(view->chooseFolderButton());
  EXPECT_EQ(view->checkButton()->text(), "Check connection");
  EXPECT_FALSE(view->conversationLink()->isVisible());
  EXPECT_FALSE(view->sourceFolderLabel()->isVisible());
  settle();
  // The same folder is prepared again and the question was kept, so Send comes back without any
  // new typing.
  EXPECT_TRUE(view->sendButton()->isEnabled());
  EXPECT_EQ(view->questionEditor()->toPlainText().toStdString(), "   Where is main?");

  click(view->closeButton());
  // The count is one and not two: the close clicked during the sending was never carried over.
  EXPECT_EQ(dismissed, 1);
}

// No folder is chosen here, so the check works without an archive. While it runs, closing, typing
// and choosing a folder are all blocked, and closing and typing return with the answer.
TEST_F(ConsultationSheet, TheConnectionCheckShowsProgressThenItsAnswer) {
  click(view->checkButton());
  EXPECT_EQ(status(), "Checking the selected ChatGPT tab…");
  EXPECT_FALSE(view->chooseFolderButton()->isEnabled());
  EXPECT_FALSE(view->questionEditor()->isEnabled());
  EXPECT_FALSE(view->closeButton()->isEnabled());
  settle();
  EXPECT_THAT(status(), StartsWith("Verified the same ChatGPT window in Dia"));
  EXPECT_TRUE(view->closeButton()->isEnabled());
  EXPECT_TRUE(view->questionEditor()->isEnabled());
}

// Where Kelvo cannot drive a browser, the sheet says so at once and offers what works here: the
// ZIP made, where it is, and the question copied. Nothing offered there would try to send.
TEST_F(ConsultationSheet, WhereNoBrowserCanBeDrivenItHandsOverTheZipAndTheQuestion) {
  // The fixture's sheet was built before automation was switched off, so it is replaced by one
  // built afterwards over the same model.
  view.reset();
  desktop.permissions().setAutomationAvailable(false);
  view = std::make_unique<View>(model, [this] { ++dismissed; });
  view->show();
  EXPECT_THAT(view->explanationLabel()->text().toStdString(),
              StartsWith("Sending to ChatGPT in a browser is not possible on this desktop"));
  EXPECT_FALSE(view->sendButton()->isVisible());
  EXPECT_FALSE(view->checkButton()->isVisible());
  EXPECT_TRUE(view->copyQuestionButton()->isVisible());
  // Visible but disabled: there is neither a ZIP nor a question yet. The ZIP alone does not enable
  // it either, as checked below.
  EXPECT_FALSE(view->copyQuestionButton()->isEnabled());

  chosen = folder / "repo";
  click(view->chooseFolderButton());
  settle();
  ASSERT_TRUE(model.archive());
  const std::string zip = model.archive()->fileURL.string();
  EXPECT_EQ(status(), "ZIP ready. Enter a question, then Copy question.");
  EXPECT_TRUE(view->zipPathLabel()->isVisible());
  EXPECT_EQ(view->zipPathLabel()->text().toStdString(), "ZIP file: " + zip);
  EXPECT_TRUE(view->showZipButton()->isVisible());
  EXPECT_FALSE(view->copyQuestionButton()->isEnabled()) << "no question yet";
  QTest::keyClicks(view->questionEditor(), "Where is main?");
  turn();
  ASSERT_TRUE(view->copyQuestionButton()->isEnabled());
  click(view->copyQuestionButton());
  turn();
  EXPECT_EQ(desktop.pasteboard().string(), "Where is main?");
  EXPECT_EQ(status(), "Question copied. In ChatGPT, attach " + zip +
                          " and paste the question. The ZIP stays there until you choose another folder or quit "
                          "Kelvo.");
  click(view->showZipButton());
  ASSERT_FALSE(desktop.openedURLs().empty());
  EXPECT_EQ(desktop.openedURLs().back(), "file://" + model.archive()->fileURL.parent_path().string());
  EXPECT_EQ(dia.sendPresses(), 0);
  picture("by-hand");
}

// A failure says what happened and what to do; its diagnostic record is under "Details" only.
TEST_F(ConsultationSheet, AFailureKeepsItsDiagnosticRecordUnderDetails) {
  // The missing permission stops the sending, not the preparation, so the test can still reach an
  // enabled Send.
  desktop.permissions().setAccessibilityTrusted(false);
  chosen = folder / "repo";
  click(view->chooseFolderButton());
  settle();
  QTest::keyClicks(view->questionEditor(), "Where is main?");
  turn();
  click(view->sendButton());
  settle();
  EXPECT_EQ(status(), "Kelvo needs accessibility permission to enter content in ChatGPT.");
  // The record is recognised by its "attempt=" prefix, which must appear in the details and not in
  // the status.
  EXPECT_EQ(status().find("attempt="), std::string::npos);
  ASSERT_TRUE(view->detailsButton()->isVisible());
  EXPECT_FALSE(view->detailsLabel()->isVisible());
  click(view->detailsButton());
  EXPECT_TRUE(view->detailsLabel()->isVisible());
  EXPECT_THAT(view->detailsLabel()->text().toStdString(), StartsWith("attempt="));
  picture("failure-details");

  // The next status has no record: the details go with it.
  click(view->checkButton());
  settle();
  EXPECT_EQ(status(), "Check Kelvo’s accessibility permission.");
  EXPECT_FALSE(view->detailsButton()->isVisible());
}

// The model outlives the sheet, so its preparation must finish without touching the destroyed one.
// The new sheet is checked without a turn(): it has to read the model's state when it is built,
// not wait for the next notification.
TEST_F(ConsultationSheet, AReopenedSheetShowsWhatTheModelKept) {
  chosen = folder / "repo";
  click(view->chooseFolderButton());
  view.reset();  // the sheet closes while preparing; the model goes on
  settle();
  ASSERT_TRUE(model.archive());
  view = std::make_unique<View>(model, [] {});
  view->show();
  EXPECT_EQ(status(), "Enter a question to send.");
  EXPECT_TRUE(view->sourceFolderLabel()->isVisible());
}

TEST(ConsultationSheetText, ByteCountsInTheFileStyle) {
  // Units step by 1000, not 1024. Kilobytes are whole and round half up: 1499 gives 1 KB and 1500
  // gives 2 KB. The unit follows the rounded value, so 999'500 would be 1000 KB and becomes 1 MB.
  // Megabytes show up to one decimal and gigabytes up to two.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "Zero KB"},        {1, "1 byte"},           {999, "999 bytes"},        {1000, "1 KB"},
      {1499, "1 KB"},        {1500, "2 KB"},          {999'499, "999 KB"},       {999'500, "1 MB"},
      {1'500'000, "1.5 MB"}, {12'345'678, "12.3 MB"}, {104'857'600, "104.9 MB"}, {1'234'567'890, "1.23 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(View::formattedByteCount(bytes), text) << bytes;
}

TEST(KelvoTheme, ColoursFollowTheAppearance) {
  test::offscreenWidgetsApp();
  using namespace KelvoTheme;
  EXPECT_EQ(blue.resolved(Appearance::dark), QColor(0x65, 0xB9, 0xEE));
  EXPECT_EQ(onAccent.resolved(Appearance::dark), QColor(0x1F, 0x24, 0x2B));
  EXPECT_EQ(blue.resolved(Appearance::light), QColor(0x00, 0x67, 0x9F));
  EXPECT_EQ(onAccent.resolved(Appearance::light), QColor(0xFF, 0xFF, 0xFF));
  QPalette dark;
  // The appearance is judged from the window colour; no other role is set here.
  dark.setColor(QPalette::Window, QColor(0x20, 0x23, 0x29));
  EXPECT_EQ(appearanceOf(dark), Appearance::dark);
  QPalette light;
  light.setColor(QPalette::Window, QColor(0xF4, 0xF6, 0xF8));
  EXPECT_EQ(appearanceOf(light), Appearance::light);

  // A primary button is at least 30 points high and 24 points wider than its label.
  QPushButton button("A");
  kelvoPrimaryAction(button);
  // A button that was never shown has not been polished yet, and its size hint could miss what the
  // style adds.
  button.ensurePolished();
  const QSize hint = button.sizeHint();
  EXPECT_GE(hint.height(), 30);
  EXPECT_GE(hint.width(), QFontMetrics(button.font()).horizontalAdvance("A") + 24);
}

// Captions (the secondary text) keep at least 4.5:1 contrast on every background they stand on,
// in both appearances.
TEST(KelvoTheme, CaptionsKeepTheirContrastOnEveryBackground) {
  using namespace KelvoTheme;
  // Relative luminance: each channel is made linear, then weighted. The weights add up to 1, so
  // white gives 1 and black gives 0.
  auto luminance = [](const QColor& colour) {
    auto channel = [](double value) {
      return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
  };
  for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
    const double text = luminance(secondaryText(appearance));
    for (const AdaptiveColor& background : {canvas, sidebar, surface}) {
      const double fill = luminance(background.resolved(appearance));
      // The lighter of the two goes on top, so the formula serves dark text on light and light
      // text on dark. White on black gives 1.05 / 0.05 = 21; equal colours give 1.
      const double ratio = (std::max(text, fill) + 0.05) / (std::min(text, fill) + 0.05);
      EXPECT_GE(ratio, 4.5) << (appearance == Appearance::dark ? "dark " : "light ")
                            << background.resolved(appearance).name().toStdString();
    }
  }
}

}}  // namespace
