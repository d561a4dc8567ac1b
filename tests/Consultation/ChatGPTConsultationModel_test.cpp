// The consultation model against the fake Dia on the simulated desktop, in virtual time, with real
// archives of a small folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeDia.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using Model = ChatGPTConsultationModel;

namespace { namespace KELVO_UNITY_ID {

// Every test shares one virtual clock and one simulated desktop. Nothing asynchronous advances
// until the executor is run, so an expectation placed straight after a call sees the state that
// the call itself set, and one placed after settle() sees the finished result.
class ConsultationModelTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder.write("repo/README.md", "# Demo\n");
    folder.write("repo/src/main.cpp", "int main() { return 0; }\n");
    // This folder must exist before stagedArchives() is called, because the directory iterator
    // there throws on a missing path.
    fs::create_directories(folder / "tmp");
    kelvoApp = &desktop.addOwnApplication();
    desktop.setFrontmost(kelvoApp->pid);
    // The picker lambda reads chosen at the moment it is called, so a test decides the next
    // dialog's answer by assigning chosen first. An empty value stands for a cancelled dialog.
    model = std::make_unique<Model>(
        sender,
        [this] {
          ++pickerCalls;
          return chosen;
        },
        folder / "tmp");
  }

  // Runs until the model is no longer busy, then drains what is still queued, such as answers
  // posted for a later turn. The limit is virtual time. Reaching it does not fail the test here,
  // so the expectations after the call have to catch an operation that never ended.
  void settle(Duration limit = 200s) {
    executor.runUntil([&] { return !model->isBusy(); }, limit);
    executor.runUntilIdle();
  }

  void prepareRepo() {
    chosen = folder / "repo";
    model->chooseFolder();
    settle();
    // ASSERT_TRUE returns only from this helper. The calling test carries on after a failure here,
    // though it is still reported as failed.
    ASSERT_TRUE(model->archive());
  }

  // The folders holding archives below the staging folder.
  std::vector<fs::path> stagedArchives() const {
    // Collects the parent folder of each ZIP, not the ZIP itself, so tests can check that the
    // whole folder around an archive is gone.
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "tmp")) {
      if (entry.path().extension() == ".zip") found.push_back(entry.path().parent_path());
    }
    return found;
  }

  // Members are destroyed in reverse order, so the model goes before the sender, Dia, the folder
  // and the desktop it works with, and the executor goes last. Keep the executor first and the
  // model below the things its constructor is given.
  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  test::TemporaryFolder folder;
  test::FakeDia dia{desktop};
  ChatGPTBrowserSender sender;
  std::optional<fs::path> chosen;
  int pickerCalls = 0;
  // Held by pointer so that a test can destroy the model midway and build another on the same
  // sender and folder.
  std::unique_ptr<Model> model;
  platform::sim::SimApplication* kelvoApp = nullptr;
};

TEST_F(ConsultationModelTest, StartsEmptyAndRefusedStartsChangeNothing) {
  EXPECT_EQ(model->status(), "Choose a folder.");
  EXPECT_FALSE(model->canSend());
  EXPECT_FALSE(model->archive());
  EXPECT_FALSE(model->conversationURL());
  // Comparing the notification count shows that the three calls below are silent as well as
  // without effect. An unchanged status alone would not reveal a needless notification.
  const auto before = model->changes().notificationCount();
  model->recheckReceipt();  // no send attempted
  model->send();            // no archive
  model->chooseFolder();    // the user cancels the dialog
  // The dialog did open once. The model stayed as it was because the answer was empty, not because
  // the choice was refused.
  EXPECT_EQ(pickerCalls, 1);
  EXPECT_EQ(model->changes().notificationCount(), before);
  EXPECT_EQ(model->status(), "Choose a folder.");
  EXPECT_FALSE(model->isBusy());
}

TEST_F(ConsultationModelTest, FromFolderChoiceToConfirmedReceipt) {
  int notified = 0;
  auto subscription = model->subscribe([&] { ++notified; });
  chosen = folder / "repo";
  model->chooseFolder();
  // No executor turn has run yet, so the preparing state and its sentence must be set inside
  // chooseFolder() itself.
  EXPECT_TRUE(model->isPreparing());
  EXPECT_EQ(model->status(), "Preparing files to send…");
  EXPECT_FALSE(model->canSend());
  settle();
  EXPECT_GE(notified, 1);
  ASSERT_TRUE(model->archive());
  // The two files are README.md and src/main.cpp, so the count covers subfolders and leaves out
  // the folders themselves.
  EXPECT_EQ(model->archive()->fileCount, 2);
  EXPECT_EQ(model->status(), "Enter a question to send.");
  EXPECT_FALSE(model->isPreparing());

  // A blank question keeps Send off; white space around a real one is sent as typed.
  model->setQuestion(" \t\n ");
  EXPECT_FALSE(model->canSend());
  model->setQuestion("  Where is the entry point?\n");
  EXPECT_TRUE(model->canSend());

  model->send();
  EXPECT_TRUE(model->isSending());
  EXPECT_EQ(model->status(), "Sending the ZIP and question to ChatGPT in Dia…");
  EXPECT_FALSE(model->canSend());
  settle();
  EXPECT_FALSE(model->isSending());
  EXPECT_TRUE(model->attemptedSend());
  EXPECT_EQ(model->status(),
            "Question and ZIP delivered. Selected model: GPT-5 (unchanged by Kelvo). Read the reply in ChatGPT.");
  ASSERT_TRUE(model->conversationURL());
  EXPECT_EQ(*model->conversationURL(), dia.url());
  EXPECT_EQ(dia.sendPresses(), 1);
  ASSERT_TRUE(sender.kept().lastReceiptContext);
  // The receipt context must hold the question with its two leading spaces and its line feed.
  // Trimming serves only to decide whether the question is blank.
  EXPECT_EQ(sender.kept().lastReceiptContext->question, "  Where is the entry point?\n");
  EXPECT_EQ(model->question(), "  Where is the entry point?\n");

  // Sent is final for this archive.
  EXPECT_FALSE(model->canSend());
  model->send();
  // A send that was accepted would show as sending at once, as it did above, so this check needs
  // no settle().
  EXPECT_FALSE(model->isSending());

  // A re-check confirms again without sending.
  model->recheckReceipt();
  EXPECT_EQ(model->status(), "Checking delivery of the question and ZIP…");
  settle();
  EXPECT_EQ(model->status(), "Question and ZIP delivered. Read the reply in ChatGPT.");
  EXPECT_TRUE(model->attemptedSend());
  // Still one press after a send, a refused send and a re-check.
  EXPECT_EQ(dia.sendPresses(), 1);

  // A new folder starts over, keeps the question and drops the previous archive's files.
  const auto firstStaging = stagedArchives();
  // An assertion rather than an expectation, because front() on an empty vector is undefined
  // behaviour.
  ASSERT_EQ(firstStaging.size(), 1u);
  // chosen is unchanged, so the same folder is packed again. The state is reset because a choice
  // was made, whether or not the path differs.
  model->chooseFolder();
  EXPECT_FALSE(model->attemptedSend());
  EXPECT_FALSE(model->conversationURL());
  EXPECT_FALSE(model->archive());
  EXPECT_EQ(model->status(), "Preparing files to send…");
  settle();
  EXPECT_EQ(model->status(), "Enter a question to send.");
  EXPECT_TRUE(model->canSend());
  EXPECT_EQ(model->question(), "  Where is the entry point?\n");
  const auto secondStaging = stagedArchives();
  ASSERT_EQ(secondStaging.size(), 1u);
  // Each preparation gets its own staging folder, even for the same source, so removing the old
  // one cannot touch the new archive.
  EXPECT_NE(secondStaging.front(), firstStaging.front());
  EXPECT_FALSE(fs::exists(firstStaging.front()));
}

TEST_F(ConsultationModelTest, CancellingTheDialogKeepsTheArchive) {
  prepareRepo();
  const auto archive = model->archive();
  // An empty choice makes the picker report a cancelled dialog. There is no settle() afterwards
  // because a cancel starts no work.
  chosen.reset();
  model->chooseFolder();
  EXPECT_EQ(model->archive(), archive);
  EXPECT_EQ(model->status(), "Enter a question to send.");
  EXPECT_FALSE(model->isPreparing());
}

TEST_F(ConsultationModelTest, AFailedPreparationShowsItsSentenceAndLeavesNoArchive) {
  prepareRepo();
  // The picker hands over this path unchecked, so the error arises during preparation and has to
  // reach the user through the status.
  chosen = folder / "missing";
  model->chooseFolder();
  settle();
  EXPECT_FALSE(model->archive());
  EXPECT_FALSE(model->isPreparing());
  EXPECT_NE(model->status(), "Preparing files to send…");
  // Only the system's wording for a missing path is matched, which leaves the rest of the sentence
  // free to change.
  EXPECT_THAT(model->status(), HasSubstr("No such file or directory")) << model->status();
  // The previous archive's files went with it.
  EXPECT_TRUE(stagedArchives().empty());
}

TEST_F(ConsultationModelTest, ASendStoppedBeforeThePressCanBeRepeated) {
  prepareRepo();
  model->setQuestion("Why?");
  // Text already in the editor stops the send before the press. As nothing was sent,
  // attemptedSend() stays false and that is what lets Send be offered again.
  dia.setEditorText("a draft of the user's");
  model->send();
  settle();
  EXPECT_FALSE(model->attemptedSend());
  EXPECT_FALSE(model->conversationURL());
  EXPECT_EQ(dia.sendPresses(), 0);
  EXPECT_NE(model->status(), "Sending the ZIP and question to ChatGPT in Dia…");
  EXPECT_TRUE(model->canSend());
}

TEST_F(ConsultationModelTest, ASendUnconfirmedAfterThePressOffersOnlyTheRecheck) {
  prepareRepo();
  model->setQuestion("Why?");
  // Dia takes the press but shows no conversation, so the model cannot tell whether the message
  // arrived. It must then count the send as attempted and keep Send off, or a second press could
  // deliver the question twice.
  dia.script.receiptNeverShows = true;
  model->send();
  settle();
  EXPECT_EQ(dia.sendPresses(), 1);
  EXPECT_TRUE(model->attemptedSend());
  EXPECT_FALSE(model->conversationURL());
  EXPECT_THAT(model->status(), StartsWith("Send was attempted once, but the question and attachment have not been "
                                          "confirmed in the conversation."));
  EXPECT_FALSE(model->canSend());

  model->recheckReceipt();
  settle();
  EXPECT_THAT(model->status(),
              StartsWith("The question and attachment have not been confirmed yet. Nothing was resent."));
  EXPECT_TRUE(model->attemptedSend());
  EXPECT_FALSE(model->conversationURL());

  // The conversation appears only now, so the same re-check that failed above succeeds. The press
  // count of one below shows that neither re-check sent anything.
  dia.showLateConversation();
  model->recheckReceipt();
  settle();
  EXPECT_EQ(model->status(), "Question and ZIP delivered. Read the reply in ChatGPT.");
  ASSERT_TRUE(model->conversationURL());
  EXPECT_EQ(*model->conversationURL(), dia.url());
  EXPECT_EQ(dia.sendPresses(), 1);
}

TEST_F(ConsultationModelTest, TheConnectionCheckShowsItsAnswer) {
  // No folder or question is set up, so the connection check must work without an archive.
  model->checkConnection();
  EXPECT_TRUE(model->isChecking());
  EXPECT_EQ(model->status(), "Checking the selected ChatGPT tab…");
  settle();
  EXPECT_THAT(model->status(),
              StartsWith("Verified the same ChatGPT window in Dia, an empty editor, and no attachments."));
  EXPECT_FALSE(model->isChecking());

  // The first check asked for an empty editor, so a draft is enough to turn the same check into a
  // refusal.
  dia.setEditorText("draft");
  model->checkConnection();
  settle();
  EXPECT_THAT(model->status(), Not(StartsWith("Verified")));
  EXPECT_FALSE(model->isChecking());
  EXPECT_EQ(dia.sendPresses(), 0);
}

TEST_F(ConsultationModelTest, WhileOneOperationRunsEveryOtherIsRefused) {
  prepareRepo();
  model->setQuestion("Why?");
  model->checkConnection();
  // The check stays in flight through all the calls below because the executor is not run until
  // settle().
  ASSERT_TRUE(model->isChecking());
  const std::string status = model->status();
  // prepareRepo() has already opened the dialog once, so the count is compared with this value and
  // not with zero.
  const int picks = pickerCalls;
  std::vector<std::string> answers;
  auto collect = [&](const std::string& text) { answers.push_back(text); };

  // The first four calls have no completion and are dropped silently. The last three take one, so
  // each must answer with the busy sentence, which gives the three equal answers expected at the
  // end.
  model->checkConnection();
  model->send();
  model->chooseFolder();
  model->recheckReceipt();
  model->inspectPageStability(collect);
  model->inspectReceipt("x.zip", "id", collect);
  model->verifyPreparationWithoutSending(collect);
  EXPECT_EQ(pickerCalls, picks);
  EXPECT_EQ(model->status(), status);
  EXPECT_TRUE(model->isChecking());
  EXPECT_FALSE(model->isSending());
  EXPECT_FALSE(model->isPreparing());
  EXPECT_TRUE(answers.empty());  // answered on a later turn
  settle();
  EXPECT_EQ(answers, std::vector<std::string>(3, Model::busySentence));
  EXPECT_EQ(dia.sendPresses(), 0);
}

TEST_F(ConsultationModelTest, WrappersAnswerOnceAndStayCheckingUntilTheyHaveAnswered) {
  std::vector<std::string> answers;
  // Records isChecking() at the moment of each answer, since after settle() it would be false in
  // every case.
  std::vector<bool> checkingDuring;
  auto collect = [&](const std::string& text) {
    answers.push_back(text);
    checkingDuring.push_back(model->isChecking());
  };

  // The stability inspection: a report of traces, nothing typed, the status untouched.
  model->inspectPageStability(collect);
  EXPECT_TRUE(model->isChecking());
  settle();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_THAT(answers[0], HasSubstr("kind=pageStability"));
  EXPECT_THAT(answers[0], HasSubstr("outcome=succeeded phase=initialPage"));
  EXPECT_FALSE(model->isChecking());
  EXPECT_EQ(model->status(), "Choose a folder.");

  // The receipt inspection passes its texts through; a bad id answers the sender's sentence.
  model->setQuestion("Why?");
  model->inspectReceipt("repo.zip", "not-an-id", collect);
  settle();
  // The size is asserted before indexing, and it also proves that each call answered exactly once.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "Check the expected question, ZIP filename, and conversation ID for the receipt inspection.");

  // The preparation check needs what Send needs; refused, it says why.
  model->verifyPreparationWithoutSending(collect);
  settle();
  ASSERT_EQ(answers.size(), 3u);
  // No folder has been chosen in this test yet, so the missing archive is reported even though the
  // question is already valid.
  EXPECT_EQ(answers[2], Model::noArchiveSentence);
  prepareRepo();
  model->setQuestion("   ");
  model->verifyPreparationWithoutSending(collect);
  settle();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3], Model::blankQuestionSentence);

  model->setQuestion("Why?");
  model->verifyPreparationWithoutSending(collect);
  EXPECT_TRUE(model->isChecking());
  settle();
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_THAT(answers[4], StartsWith("The ZIP and question were entered through the normal flow and verified up to the "
                                     "send step. Send was not pressed."));
  EXPECT_EQ(dia.sendPresses(), 0);
  // The check leaves the question in the editor. It goes through the real entry steps and stops
  // short of the press, so attemptedSend() stays false.
  EXPECT_EQ(dia.editorText(), "Why?");
  EXPECT_FALSE(model->attemptedSend());
  EXPECT_EQ(model->status(), "Enter a question to send.");
  // Answers one, two and five come from operations that were started, and the model is still
  // checking while they answer. Answers three and four are refusals for a missing archive and a
  // blank question, which never enter the checking state.
  EXPECT_EQ(checkingDuring, (std::vector<bool>{true, true, false, false, true}));
}

TEST_F(ConsultationModelTest, AfterASendTheReadOnlyReportsStillRunButThePreparationCheckDoesNot) {
  prepareRepo();
  model->setQuestion("Why?");
  model->send();
  settle();
  ASSERT_TRUE(model->attemptedSend());
  std::vector<std::string> answers;
  model->verifyPreparationWithoutSending([&](const std::string& text) { answers.push_back(text); });
  // The refusal is decided at once although its answer comes on a later turn. It does not make the
  // model busy, so the inspection on the next line can start.
  EXPECT_FALSE(model->isChecking());
  model->inspectPageStability([&](const std::string& text) { answers.push_back(text); });
  EXPECT_TRUE(model->isChecking());
  settle();
  ASSERT_EQ(answers.size(), 2u);
  // The refusal was requested first and answers first, ahead of the inspection's report.
  EXPECT_EQ(answers[0], Model::alreadySentSentence);
  EXPECT_THAT(answers[1], HasSubstr("kind=pageStability"));
  EXPECT_EQ(dia.sendPresses(), 1);
}

TEST_F(ConsultationModelTest, DestroyingTheModelRemovesItsFilesAndStillAnswers) {
  // With an archive: its staging folder goes with the model.
  prepareRepo();
  const auto staged = stagedArchives();
  ASSERT_EQ(staged.size(), 1u);
  model.reset();
  EXPECT_FALSE(fs::exists(staged.front()));

  // While preparing: the archive that arrives later is removed too.
  model = std::make_unique<Model>(
      sender, [this] { return chosen; }, folder / "tmp");
  // Holding background work keeps the archive from being finished, so the model is certain to be
  // destroyed while preparation is still under way.
  executor.holdBackground(true);
  model->chooseFolder();
  ASSERT_TRUE(model->isPreparing());
  model.reset();
  // Background work resumes with no model left to receive the archive. Whatever handles the late
  // result must therefore remove the files without touching the destroyed model.
  executor.holdBackground(false);
  executor.runUntilIdle();
  EXPECT_TRUE(stagedArchives().empty());

  // While a wrapper runs: its completion is still called, once.
  model = std::make_unique<Model>(
      sender, [this] { return chosen; }, folder / "tmp");
  int answered = 0;
  dia.webArea().set("AXRole", "AXGroup");  // the tab shows no page yet: the wait polls
  model->inspectPageStability([&](const std::string&) { ++answered; });
  // An active trace proves that the inspection has really begun. Without this wait the model could
  // be destroyed while the work was still queued, which is a different case.
  executor.runUntil([&] { return sender.kept().activeTrace != nullptr; }, 1s);
  ASSERT_TRUE(sender.kept().activeTrace);
  model.reset();
  executor.runUntil([&] { return answered > 0; }, 30s);
  // Draining the queue after the first answer gives a second, unwanted call the chance to show up
  // in the count.
  executor.runUntilIdle();
  EXPECT_EQ(answered, 1);
  // The sender outlives the model, so a trace left active here would carry over into its next
  // operation.
  EXPECT_FALSE(sender.kept().activeTrace);
}

}}  // namespace
