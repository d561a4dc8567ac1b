/*
 * Keeps the state of one consultation: the packed archive, the question, the status texts and the
 * flags that say which operation is running. An action checks the flags, sets its own, announces
 * the change and starts a coroutine. That coroutine awaits the packing or the browser sender, then
 * writes the outcome back and clears the flag. The model may be destroyed during the wait, so each
 * coroutine tests its life token before it touches the model again. After an attempted send, the
 * same archive can't be sent again until a folder is chosen anew.
 */
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"

#include <system_error>
#include <utility>

#include "Kelvo/Consultation/ChatGPTErrorDescription.h"
#include "KelvoCore/Support/Text.h"
#include "Platform/Desktop.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// Uses the form of remove_all that reports through an error code, so a folder that can't be
// deleted is left behind quietly. The destructor relies on this, as an exception leaving it would
// end the program.
void removeFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Off the main thread: drops the previous archive's folder, then packs the chosen one.
ChatGPTRepositoryArchive prepareArchive(fs::path folder, fs::path temporaryDirectory,
                                        ChatGPTRepositoryArchive::Options options,
                                        std::optional<fs::path> previousStaging) {
  // The old folder goes first, so the two archives need not share the disk. It is gone even if
  // packing the new one then fails.
  if (previousStaging) removeFolder(*previousStaging);
  const fs::path output = ChatGPTRepositoryArchive::stagingDirectory(temporaryDirectory);
  return ChatGPTRepositoryArchive::prepare(folder, output, options);
}

}  // namespace

ChatGPTConsultationModel::ChatGPTConsultationModel(ChatGPTBrowserSender& sender, FolderPicker folderPicker,
                                                   fs::path temporaryDirectory,
                                                   ChatGPTRepositoryArchive::Options archiveOptions)
    : sender_(sender),
      folderPicker_(std::move(folderPicker)),
      temporaryDirectory_(std::move(temporaryDirectory)),
      archiveOptions_(std::move(archiveOptions)) {}

// Removes only a folder the model owns at this moment. During packing stagingFolder_ is empty, and
// the prepare coroutine deals with its own result when it finds the model gone.
ChatGPTConsultationModel::~ChatGPTConsultationModel() {
  running_.cancel();
  if (stagingFolder_) removeFolder(*stagingFolder_);
}

void ChatGPTConsultationModel::setQuestion(std::string question) {
  if (question == question_) return;
  question_ = std::move(question);
  changed();
}

// A question of nothing but white space counts as empty. attemptedSend_ is part of the test so
// that one archive is not delivered twice.
bool ChatGPTConsultationModel::canSend() const {
  return archive_ && !isPreparing_ && !isSending_ && !isChecking_ && !attemptedSend_ &&
         !text::trimmed(question_).empty();
}

bool ChatGPTConsultationModel::sendsInBrowser() {
  return platform::hasDesktop() && platform::desktop().permissions().canAutomateOtherApplications();
}

// Unlike canSend, this stays true during a send and after one, so the question can still be copied
// for pasting by hand.
bool ChatGPTConsultationModel::canCopyQuestion() const {
  return archive_ && !isPreparing_ && !text::trimmed(question_).empty();
}

void ChatGPTConsultationModel::copyQuestion(platform::Pasteboard& pasteboard) {
  if (!canCopyQuestion()) return;
  if (!pasteboard.setString(question_)) {
    showStatus("Couldn't copy the question. Select it and copy it yourself.");
  } else {
    showStatus("Question copied. In ChatGPT, attach " + archive_->fileURL.string() +
               " and paste the question. The ZIP stays there until you choose another folder or quit Kelvo.");
  }
  changed();
}

// Clears the details as well, so that the record of an earlier failure does not stay beside a new
// status.
void ChatGPTConsultationModel::showStatus(std::string text) {
  status_ = std::move(text);
  statusDetails_.clear();
}

// Splits a message into the sentence for the user and the delivery record. "Failed.\nattempt=1"
// gives the status "Failed." and the details "attempt=1"; the + 1 drops the line feed between
// them. The marker counts only at the start of a line. If the text begins with it, no sentence is
// left and the general one is used.
void ChatGPTConsultationModel::showFailure(const std::string& text) {
  // The delivery record begins with its "attempt=" line.
  const std::size_t record = text.rfind("attempt=", 0) == 0 ? 0 : text.find("\nattempt=");
  if (record == std::string::npos) {
    showStatus(text);
    return;
  }
  status_ = text.substr(0, record);
  statusDetails_ = text.substr(record == 0 ? 0 : record + 1);
  if (text::trimmed(status_).empty()) status_ = "The operation couldn’t be completed.";
}

// The handle is kept so that the destructor can cancel the work.
void ChatGPTConsultationModel::start(Task<void> task) { running_ = spawn(std::move(task)); }

// Goes through post so that a refusal does not call back while the caller is still inside its own
// request.
void ChatGPTConsultationModel::answerLater(Completion completion, std::string text) {
  post([completion = std::move(completion), text = std::move(text)] {
    if (completion) completion(text);
  });
}

// The order picks the sentence. Once busy, no archive and already sent are ruled out, a false
// canSend can only mean a blank question. This holds as long as isBusy covers the three running
// flags that canSend tests.
std::optional<std::string> ChatGPTConsultationModel::sendRefusal() const {
  if (isBusy()) return busySentence;
  if (!archive_) return noArchiveSentence;
  if (attemptedSend_) return alreadySentSentence;
  if (!canSend()) return blankQuestionSentence;
  return std::nullopt;
}

// ---------------------------------------------------------------- choosing a folder

void ChatGPTConsultationModel::chooseFolder() {
  if (isBusy() || !folderPicker_) return;
  const std::optional<fs::path> folder = folderPicker_();
  // The dialog may have run the event loop: check again before starting.
  if (!folder || folder->empty() || isBusy()) return;
  // The flag is set before changed() so that observers already see the model as busy. Dropping the
  // archive and clearing attemptedSend_ start a new round, in which sending is allowed again.
  isPreparing_ = true;
  archive_.reset();
  attemptedSend_ = false;
  conversationURL_.reset();
  showStatus(sendsInBrowser() ? "Preparing files to send…" : "Preparing the ZIP…");
  changed();
  // Hands the old folder over to the task. The member is emptied, so the destructor won't remove
  // the same folder a second time.
  std::optional<fs::path> previous = std::exchange(stagingFolder_, std::nullopt);
  start(prepare(this, lifetime_.token(), *folder, temporaryDirectory_, archiveOptions_, std::move(previous)));
}

Task<void> ChatGPTConsultationModel::prepare(ChatGPTConsultationModel* self, LifeToken alive, fs::path folder,
                                             fs::path temporaryDirectory, ChatGPTRepositoryArchive::Options options,
                                             std::optional<fs::path> previousStaging) {
  std::optional<ChatGPTRepositoryArchive> archive;
  std::exception_ptr error;
  try {
    archive = co_await background(prepareArchive, std::move(folder), std::move(temporaryDirectory), std::move(options),
                                  std::move(previousStaging));
  } catch (...) {
    error = std::current_exception();
  }
  // Nothing before this point uses self, which may no longer be valid after the wait.
  if (!alive) {
    // Nobody will ever send or remove it.
    if (archive) removeFolder(archive->fileURL.parent_path());
    co_return;
  }
  if (archive) {
    // The folder must be read before the next line moves the archive away. It is the ZIP's parent
    // folder, and cleaning up later removes it as a whole.
    self->stagingFolder_ = archive->fileURL.parent_path();
    self->archive_ = std::move(archive);
    self->showStatus(sendsInBrowser() ? "Enter a question to send."
                                      : "ZIP ready. Enter a question, then Copy question.");
  } else {
    // The archive was already dropped when the folder was chosen, so after a failure sending stays
    // unavailable until another choice succeeds.
    self->showFailure(describeConsultationError(error));
  }
  self->isPreparing_ = false;
  self->changed();
}

// ---------------------------------------------------------------- sending

void ChatGPTConsultationModel::send() {
  if (!canSend()) return;
  // The task gets its own copies, so editing the question during the send does not change what is
  // being sent.
  ChatGPTRepositoryArchive archive = *archive_;
  std::string question = question_;
  isSending_ = true;
  showStatus("Sending the ZIP and question to ChatGPT in Dia…");
  changed();
  start(runSend(this, lifetime_.token(), &sender_, std::move(archive), std::move(question)));
}

Task<void> ChatGPTConsultationModel::runSend(ChatGPTConsultationModel* self, LifeToken alive,
                                             ChatGPTBrowserSender* sender, ChatGPTRepositoryArchive archive,
                                             std::string question) {
  std::optional<ChatGPTBrowserSender::Result> result;
  std::exception_ptr error;
  try {
    result = co_await sender->send(std::move(archive), std::move(question));
  } catch (...) {
    error = std::current_exception();
  }
  if (!alive) co_return;
  if (result) {
    self->attemptedSend_ = true;
    self->conversationURL_ = result->conversationURL;
    self->showStatus("Question and ZIP delivered. " + result->modelDescription + ". Read the reply in ChatGPT.");
  } else {
    // Thrown again only to sort it by type. An operation failure knows whether Send was pressed:
    // if it was, another send is blocked and a recheck becomes possible; if not, the user may try
    // again.
    try {
      std::rethrow_exception(error);
    } catch (const ChatGPTOperationFailure& failure) {
      self->attemptedSend_ = failure.sendWasPressed();
      self->showFailure(failure.message());
    } catch (...) {
      // attemptedSend_ keeps its value here, which is false, because canSend required that before
      // the send began.
      self->showFailure(describeConsultationError(error));
    }
  }
  self->isSending_ = false;
  self->changed();
}

// ---------------------------------------------------------------- checks

void ChatGPTConsultationModel::checkConnection() {
  if (isBusy()) return;
  isChecking_ = true;
  showStatus("Checking the selected ChatGPT tab…");
  changed();
  start(runCheckConnection(this, lifetime_.token(), &sender_));
}

Task<void> ChatGPTConsultationModel::runCheckConnection(ChatGPTConsultationModel* self, LifeToken alive,
                                                        ChatGPTBrowserSender* sender) {
  std::string text;
  try {
    text = co_await sender->checkConnection();
  } catch (...) {
    text = describeConsultationError(std::current_exception());
  }
  if (!alive) co_return;
  // Reports and errors both take this path, since either may carry a delivery record to split off.
  // A text without one becomes the plain status.
  self->showFailure(text);
  self->isChecking_ = false;
  self->changed();
}

void ChatGPTConsultationModel::recheckReceipt() {
  // Without an attempted send there is no delivery to look for.
  if (!attemptedSend_ || isBusy()) return;
  isChecking_ = true;
  showStatus("Checking delivery of the question and ZIP…");
  changed();
  start(runRecheck(this, lifetime_.token(), &sender_));
}

Task<void> ChatGPTConsultationModel::runRecheck(ChatGPTConsultationModel* self, LifeToken alive,
                                                ChatGPTBrowserSender* sender) {
  std::optional<ChatGPTBrowserSender::Result> result;
  std::exception_ptr error;
  try {
    result = co_await sender->recheckReceiptWithoutChanges();
  } catch (...) {
    error = std::current_exception();
  }
  if (!alive) co_return;
  if (result) {
    self->conversationURL_ = result->conversationURL;
    self->showStatus("Question and ZIP delivered. Read the reply in ChatGPT.");
  } else {
    // attemptedSend_ stays true, so an unconfirmed delivery can be checked again but not sent
    // again.
    self->showFailure(describeConsultationError(error));
  }
  self->isChecking_ = false;
  self->changed();
}

// ---------------------------------------------------------------- developer wrappers

void ChatGPTConsultationModel::inspectPageStability(Completion completion) {
  if (isBusy()) return answerLater(std::move(completion), busySentence);
  isChecking_ = true;
  changed();
  // The status text is left alone here; the result reaches the caller through the completion only.
  start(runWrapper(this, lifetime_.token(), sender_.inspectPageStabilityWithoutChanges(), std::move(completion)));
}

void ChatGPTConsultationModel::inspectReceipt(std::string filename, std::string conversationID, Completion completion) {
  std::string question = question_;
  if (isBusy()) return answerLater(std::move(completion), busySentence);
  isChecking_ = true;
  changed();
  start(runWrapper(
      this, lifetime_.token(),
      sender_.inspectReceiptWithoutChanges(std::move(question), std::move(filename), std::move(conversationID)),
      std::move(completion)));
}

void ChatGPTConsultationModel::verifyPreparationWithoutSending(Completion completion) {
  // Refuses for the same reasons as a real send. It leaves attemptedSend_ untouched, so the
  // archive can still be sent afterwards.
  if (auto refusal = sendRefusal()) return answerLater(std::move(completion), std::move(*refusal));
  ChatGPTRepositoryArchive archive = *archive_;
  std::string question = question_;
  isChecking_ = true;
  changed();
  start(runWrapper(this, lifetime_.token(),
                   sender_.verifyPreparationWithoutSending(std::move(archive), std::move(question)),
                   std::move(completion)));
}

// Turns a result or an error into one text for the completion. The completion runs while
// isChecking_ is still set. The life token is tested after that call, which also covers a
// completion that destroys the model.
Task<void> ChatGPTConsultationModel::runWrapper(ChatGPTConsultationModel* self, LifeToken alive, Task<std::string> work,
                                                Completion completion) {
  std::string text;
  try {
    text = co_await std::move(work);
  } catch (...) {
    text = describeConsultationError(std::current_exception());
  }
  // The completion is owed also when the model went away meanwhile.
  if (completion) completion(text);
  if (!alive) co_return;
  self->isChecking_ = false;
  self->changed();
}

}  // namespace kelvo
