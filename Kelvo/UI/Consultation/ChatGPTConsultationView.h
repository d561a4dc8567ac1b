#pragma once
// The sheet in which the user asks ChatGPT about a folder: what will be sent and where, the folder
// choice, the question, the model's one status line and the actions Close, the connection check
// or the delivery re-check, and Send.
//
// It keeps no state of its own: every value shown comes from a snapshot of the consultation model,
// recomputed on the model's change notification, and every action calls one model operation (the
// question editor writes the model's question as the user types). Closing the sheet ends nothing
// that runs in the model. The presenter decides what "Close" does (it closes the sheet) and may
// disable the whole sheet while the workspace is busy.

#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Platform/Runtime.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kelvo {

class ChatGPTConsultationView : public QWidget {
 public:
  // Everything the sheet shows, computed from the model.
  struct Snapshot {
    bool chooseFolderEnabled = true;
    bool folderProgress = false;
    std::optional<std::string> sourceFolder;  // the summary, shown with an archive
    std::string countLine;
    std::string zipLine;
    std::string question;
    bool editorEnabled = true;
    std::string status;
    std::string statusDetails;  // a failure's diagnostic record, under "Details"
    // Where the browser cannot be driven: the ZIP and the question are handed over by hand.
    bool byHand = false;
    std::string zipPath;
    bool copyEnabled = false;
    std::optional<std::string> conversationURL;  // the "Open in ChatGPT" link
    bool closeEnabled = true;
    std::string checkTitle;  // "Check connection" or "Check delivery"
    bool checkEnabled = true;
    bool actionProgress = false;
    bool sendEnabled = false;
    bool operator==(const Snapshot&) const = default;
  };
  static Snapshot snapshot(const ChatGPTConsultationModel& model);

  // A size in the file style of the platform's byte-count formatter ("Zero KB", "1 byte", "12 KB",
  // "1.5 MB", "1.23 GB"; decimal units).
  static std::string formattedByteCount(std::int64_t bytes);

  // The folder dialog ("Use this folder", one directory).
  static std::optional<std::filesystem::path> runFolderDialog();

  // Installs the folder dialog on the model when it has no picker yet.
  ChatGPTConsultationView(ChatGPTConsultationModel& model, std::function<void()> dismiss, QWidget* parent = nullptr);
  ~ChatGPTConsultationView() override;

  // The widgets, for tests and the presenter.
  QPushButton* chooseFolderButton() const { return chooseFolder_; }
  QPlainTextEdit* questionEditor() const { return editor_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* checkButton() const { return check_; }
  QPushButton* sendButton() const { return send_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* detailsLabel() const { return details_; }
  QPushButton* detailsButton() const { return detailsToggle_; }
  QPushButton* copyQuestionButton() const { return copyQuestion_; }
  QPushButton* showZipButton() const { return showZip_; }
  QLabel* zipPathLabel() const { return zipPath_; }
  QLabel* explanationLabel() const { return explanation_; }
  QLabel* sourceFolderLabel() const { return sourceFolder_; }
  QLabel* countLabel() const { return countLine_; }
  QLabel* zipLabel() const { return zipLine_; }
  QLabel* conversationLink() const { return link_; }
  QProgressBar* folderProgress() const { return folderProgress_; }
  QProgressBar* actionProgress() const { return actionProgress_; }
  const Snapshot& shown() const { return shown_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void applyColours();
  void questionEdited();

  ChatGPTConsultationModel& model_;
  std::function<void()> dismiss_;
  ChangeNotifier::Subscription subscription_;
  Snapshot shown_;
  bool applyingQuestion_ = false;

  QLabel* explanation_ = nullptr;
  QPushButton* chooseFolder_ = nullptr;
  QProgressBar* folderProgress_ = nullptr;
  QWidget* summary_ = nullptr;
  QLabel* sourceFolder_ = nullptr;
  QLabel* countLine_ = nullptr;
  QLabel* zipLine_ = nullptr;
  QLabel* excludes_ = nullptr;
  QLabel* questionLabel_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QLabel* destination_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* detailsToggle_ = nullptr;
  QLabel* details_ = nullptr;
  QLabel* zipPath_ = nullptr;
  QPushButton* showZip_ = nullptr;
  QPushButton* copyQuestion_ = nullptr;
  QLabel* link_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* check_ = nullptr;
  QProgressBar* actionProgress_ = nullptr;
  QPushButton* send_ = nullptr;
};

}  // namespace kelvo
