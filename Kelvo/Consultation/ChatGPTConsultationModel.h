#pragma once
// What the user is doing in one ChatGPT consultation: the question, the prepared archive of the
// chosen folder, the running operation, one status line, the address of the conversation that
// received the question and whether a send was attempted.
//
// The model does no accessibility work and no file work of its own beyond removing the staging
// folders of its own archives: the archive comes from ChatGPTRepositoryArchive (prepared in the
// background, so the window stays live) and every browser operation is one of the sender's. It
// runs at most one operation at a time; a refused start changes nothing and shows nothing (the
// three developer wrappers still answer their completion, once, with the reason). Every operation
// returns at once; results arrive later on the main thread.
//
// One instance per application run, created by the application and shared by the consultation
// sheet and the developer tools; nothing of it is saved. Main thread only. The sender must
// outlive the model. Destroying the model cancels the operation it runs and removes the staging
// folder of its last archive.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTRepositoryArchive.h"
#include "Platform/Runtime.h"
#include "Platform/Task.h"

namespace kelvo::platform {
class Pasteboard;
}

namespace kelvo {

class ChatGPTConsultationModel {
 public:
  // Asks the user for one folder; nothing when the user cancelled. It may block the main thread
  // while the user answers (a modal dialog).
  using FolderPicker = std::function<std::optional<std::filesystem::path>()>;
  using Completion = std::function<void(const std::string&)>;

  // `temporaryDirectory` holds the staging folder "kelvo-chatgpt"; `archiveOptions` are the
  // tools and limits of a preparation (tests substitute their own).
  explicit ChatGPTConsultationModel(ChatGPTBrowserSender& sender, FolderPicker folderPicker = {},
                                    std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path(),
                                    ChatGPTRepositoryArchive::Options archiveOptions = {});
  ~ChatGPTConsultationModel();
  ChatGPTConsultationModel(const ChatGPTConsultationModel&) = delete;
  ChatGPTConsultationModel& operator=(const ChatGPTConsultationModel&) = delete;

  // ---- published state ----
  const std::string& question() const { return question_; }
  // The editor's two-way binding; never trimmed or rewritten by the model.
  void setQuestion(std::string question);
  const std::optional<ChatGPTRepositoryArchive>& archive() const { return archive_; }
  bool isPreparing() const { return isPreparing_; }
  bool isSending() const { return isSending_; }
  bool isChecking() const { return isChecking_; }
  // One or two sentences: what happened and what to do next. A failure's diagnostic record
  // (the attempt's fields, phases and events) is never part of it: it is in statusDetails().
  const std::string& status() const { return status_; }
  const std::string& statusDetails() const { return statusDetails_; }
  const std::optional<std::string>& conversationURL() const { return conversationURL_; }
  bool attemptedSend() const { return attemptedSend_; }
  // An archive, nothing running, no send attempted yet and a question that is not blank.
  bool canSend() const;
  bool isBusy() const { return isPreparing_ || isSending_ || isChecking_; }

  ChangeNotifier::Subscription subscribe(std::function<void()> callback) {
    return changes_.subscribe(std::move(callback));
  }
  const ChangeNotifier& changes() const { return changes_; }

  // The dialog chooseFolder() shows; the UI installs it.
  bool hasFolderPicker() const { return static_cast<bool>(folderPicker_); }
  void setFolderPicker(FolderPicker picker) { folderPicker_ = std::move(picker); }

  // Whether this desktop lets Kelvo enter the ZIP and question in the browser. Where it does not,
  // the sheet offers what works: the ZIP made, where it is, and the question copied.
  static bool sendsInBrowser();
  // An archive, no preparation running and a question that is not blank.
  bool canCopyQuestion() const;

  // ---- the sheet's operations ----
  void chooseFolder();
  // Puts the question on `pasteboard` and says where the ZIP is, for attaching both by hand.
  void copyQuestion(platform::Pasteboard& pasteboard);
  void send();
  void checkConnection();
  void recheckReceipt();

  // ---- the developer tools' wrappers ----
  // Each calls `completion` exactly once, on a later turn of the main thread, with the report or
  // the error's sentence; a refused call answers why it was refused. `isChecking` is still true
  // while a completion of an operation that ran is called.
  void inspectPageStability(Completion completion);
  void inspectReceipt(std::string filename, std::string conversationID, Completion completion);
  void verifyPreparationWithoutSending(Completion completion);

  // The sentences of a refused wrapper.
  static constexpr const char* busySentence = "Another ChatGPT operation is running.";
  static constexpr const char* noArchiveSentence = "Choose a folder first. Nothing was entered or sent.";
  static constexpr const char* alreadySentSentence =
      "This question was already sent. Choose a folder to start again. Nothing was entered or sent.";
  static constexpr const char* blankQuestionSentence = "Enter a question first. Nothing was entered or sent.";

 private:
  static Task<void> prepare(ChatGPTConsultationModel* self, LifeToken alive, std::filesystem::path folder,
                            std::filesystem::path temporaryDirectory, ChatGPTRepositoryArchive::Options options,
                            std::optional<std::filesystem::path> previousStaging);
  static Task<void> runSend(ChatGPTConsultationModel* self, LifeToken alive, ChatGPTBrowserSender* sender,
                            ChatGPTRepositoryArchive archive, std::string question);
  static Task<void> runCheckConnection(ChatGPTConsultationModel* self, LifeToken alive, ChatGPTBrowserSender* sender);
  static Task<void> runRecheck(ChatGPTConsultationModel* self, LifeToken alive, ChatGPTBrowserSender* sender);
  static Task<void> runWrapper(ChatGPTConsultationModel* self, LifeToken alive, Task<std::string> work,
                               Completion completion);
  // Why a wrapper that needs canSend() may not run; nothing when it may.
  std::optional<std::string> sendRefusal() const;
  static void answerLater(Completion completion, std::string text);
  void start(Task<void> task);
  void changed() { changes_.notify(); }
  // Shows a failure's text: its sentence as the status, a diagnostic record after it as details.
  void showFailure(const std::string& text);
  void showStatus(std::string text);

  ChatGPTBrowserSender& sender_;
  FolderPicker folderPicker_;
  std::filesystem::path temporaryDirectory_;
  ChatGPTRepositoryArchive::Options archiveOptions_;

  std::string question_;
  std::optional<ChatGPTRepositoryArchive> archive_;
  bool isPreparing_ = false;
  bool isSending_ = false;
  bool isChecking_ = false;
  std::string status_ = "Choose a folder.";
  std::string statusDetails_;
  std::optional<std::string> conversationURL_;
  bool attemptedSend_ = false;

  // The folder holding the last archive this model prepared; removed by the next preparation and
  // by the destructor.
  std::optional<std::filesystem::path> stagingFolder_;
  TaskHandle<void> running_;
  ChangeNotifier changes_;
  Lifetime lifetime_;
};

}  // namespace kelvo
