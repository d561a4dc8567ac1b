#pragma once
// The working area of the main window: the card of the transfer being prepared, sent or awaited.
// It draws only from one workspace snapshot and the note text, and acts only through the record of
// callbacks its host gives it. Its one local state, whether the draft of the next transfer is
// shown, lasts as long as the snapshot's editing context (contextID) stays the same.
//
// Its widgets are made once and changed in place: a new snapshot touches only the controls whose
// part of it changed, so an open menu, the note's focus and cursor, the message list's scroll
// position and an expanded "Details" survive every update that leaves their part alone.

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"

class QAbstractButton;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kelvo {

namespace ui {
class KelvoRowList;
}

class KelvoTransferPanel : public QWidget {
 public:
  explicit KelvoTransferPanel(QWidget* parent = nullptr);
  ~KelvoTransferPanel() override;

  // Shows a new snapshot. `setInstructions` receives the note as the user types it.
  void update(const KelvoWorkspaceSnapshot& snapshot, const std::string& instructions, KelvoWorkspaceActions actions,
              std::function<void(std::string)> setInstructions);

  const KelvoWorkspaceSnapshot& snapshot() const { return snapshot_; }
  // The note as the panel holds it (as typed, or as last given).
  const std::string& instructions() const { return instructions_; }
  bool showsNextDraft() const { return showsNextDraft_; }
  // What the panel publishes for the "Transfer" menu.
  KelvoTransferCommandActions commandActions() const;
  // Called after every update, when what the panel publishes may have changed.
  std::function<void()> onRebuilt;
  // The help text of the copy button (it names the menu's shortcut).
  void setCopyHelp(const QString& help);

  ui::KelvoRowList& messageList() { return *messages_; }
  ui::KelvoRowList& savedMessage() { return *savedMessage_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // What changed in the message list between two snapshots.
  struct MessagesChange {
    bool any = false;
    bool all = false;
    bool appended = false;
    std::vector<std::size_t> rows;
  };
  static MessagesChange compareMessages(const KelvoWorkspaceSnapshot& before, const KelvoWorkspaceSnapshot& after);
  // The draft's rows: one a message, or, for a message too long to lay out at once, one a piece of
  // it. Only the long messages are listed, so a transcript of short ones costs nothing here.
  struct Pieces {
    std::vector<std::size_t> ends;     // of its pieces, in bytes of the text as shown
    std::optional<std::string> shown;  // the text as shown, where it differs (ClaudeCodePaste::shownForm)
    bool operator==(const Pieces&) const = default;
  };
  struct LongMessage {
    std::size_t message = 0;
    std::size_t firstRow = 0;
    std::shared_ptr<const Pieces> cut;
    bool operator==(const LongMessage& other) const {
      return message == other.message && firstRow == other.firstRow &&
             (cut == other.cut || (cut && other.cut && *cut == *other.cut));
    }
  };
  struct DraftRow {
    std::size_t message = 0;
    std::size_t piece = 0;
    const Pieces* cut = nullptr;  // the message's pieces when it is long
    std::size_t pieces() const { return cut ? cut->ends.size() : 1; }
  };
  // A message's pieces (none: it is shown as one row). Pure: runs off the main thread too.
  static std::shared_ptr<const Pieces> piecesOf(const std::string& text);
  // The pieces worked out for the messages of one list, kept while the list is shown: its storage
  // stays, so a message's address names that very message. A list with much long text new to
  // the panel is cut in the background, while the panel says it is reading.
  struct PieceCache {
    MessageList list;
    std::vector<std::shared_ptr<const Pieces>> of;  // by index in `list`
    const std::shared_ptr<const Pieces>* find(const Message& message, std::size_t index) const;
  };
  // The long text (in bytes) of messages new to the panel above which they are cut in the background.
  static constexpr std::size_t backgroundPieceBytes = 4 * 1024 * 1024;
  void cutInBackground(const MessageList& list);
  DraftRow draftRow(std::size_t row) const;
  std::size_t firstDraftRow(std::size_t message) const;
  // Cuts the snapshot's long messages into pieces; answers what that changes of the rows shown.
  MessagesChange pieceMessages(const MessagesChange& messages);
  void apply(const MessagesChange& messages);
  void applyAppearance();
  bool working() const { return snapshot_.state.sending || snapshot_.state.loading; }
  void buildEmptyState();
  // Shows the note received without a conversation, in the empty state or below a failure.
  void updateReceivedNote(bool empty);
  void buildStatusLine();
  void buildErrorPanel();
  void buildNotesPanel();
  void updateNotesPanel();
  void buildStoragePanel();
  void updateStoragePanel();
  void buildReplyFailurePanel();
  void updateReplyFailurePanel(bool empty);
  void buildPending();
  void buildDraft();
  void updateCards();
  void updateLinkActions();
  void updateStatusLine();
  void updateErrorPanel();
  void updatePending();
  void updateDraft(const MessagesChange& messages);
  void updateNote();
  // A paste into the note that would leave it too long for the editor to lay out within a moment
  // is refused, and a line under the editor says why. Whether it refused it.
  bool refuseLongPaste(const QString& pasted);
  QWidget* card(const KelvoWorkspaceSnapshot::Endpoint& endpoint);
  QWidget* directionControls(const KelvoWorkspaceSnapshot::Endpoint& a, const KelvoWorkspaceSnapshot::Endpoint& b);
  QWidget* directionButton(const std::string& fromID, const std::string& toID, bool right);

  KelvoWorkspaceSnapshot snapshot_;
  bool hasSnapshot_ = false;
  std::string instructions_;
  KelvoWorkspaceActions actions_;
  std::function<void(std::string)> setInstructions_;
  bool showsNextDraft_ = false;
  std::string contextID_;
  bool applyingText_ = false;

  QWidget* content_ = nullptr;
  QVBoxLayout* outer_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QVBoxLayout* emptyColumn_ = nullptr;
  QWidget* receivedNote_ = nullptr;
  QLabel* receivedNoteLabel_ = nullptr;
  QPlainTextEdit* receivedNoteText_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* takenBack_ = nullptr;
  QLabel* earlierTerminal_ = nullptr;
  QWidget* cardsArea_ = nullptr;
  QHBoxLayout* cardsRow_ = nullptr;
  std::vector<QWidget*> cardWidgets_;
  std::vector<QToolButton*> cardMenus_;
  std::vector<QAbstractButton*> arrows_;
  struct CardsKey {
    std::vector<KelvoWorkspaceSnapshot::Endpoint> endpoints;
    std::vector<KelvoWorkspaceSnapshot::Route> routes;
    bool menus = false;
    bool dark = false;
    bool operator==(const CardsKey&) const = default;
  };
  std::optional<CardsKey> cardsKey_;
  QToolButton* addConversation_ = nullptr;
  QPushButton* openCodex_ = nullptr;

  QLabel* notFound_ = nullptr;
  QPushButton* arrived_ = nullptr;
  QPushButton* setAside_ = nullptr;
  QPushButton* copyPending_ = nullptr;
  QWidget* statusLine_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QLabel* statusTitle_ = nullptr;
  QLabel* waitingReason_ = nullptr;
  QPushButton* nextDraftToggle_ = nullptr;

  QFrame* errorPanel_ = nullptr;
  QLabel* errorText_ = nullptr;
  QToolButton* detailsToggle_ = nullptr;
  QPlainTextEdit* errorDetails_ = nullptr;
  QWidget* errorButtons_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* chooseAnother_ = nullptr;
  QPushButton* dismiss_ = nullptr;
  std::optional<std::string> shownError_;

  // A failed reply said on the pair while the card says something else: with its own Dismiss.
  QFrame* replyFailurePanel_ = nullptr;
  QLabel* replyFailureTitle_ = nullptr;
  QLabel* replyFailureText_ = nullptr;
  QPushButton* dismissReplyFailure_ = nullptr;

  // A file of Kelvo's own that could not be written, or is kept again: in every phase, at the top.
  QFrame* storagePanel_ = nullptr;
  QLabel* storageText_ = nullptr;
  QPushButton* dismissStorage_ = nullptr;

  // The notes not taken: in every phase, selectable, with their own Dismiss.
  QFrame* notesPanel_ = nullptr;
  QPlainTextEdit* notesText_ = nullptr;
  QPushButton* dismissNotes_ = nullptr;
  std::vector<std::string> shownNotes_;

  QWidget* pendingBox_ = nullptr;
  QPushButton* transferDetails_ = nullptr;
  QFrame* pendingSurface_ = nullptr;
  ui::KelvoRowList* savedMessage_ = nullptr;
  QPushButton* chooseDestination_ = nullptr;
  QPushButton* checkDelivery_ = nullptr;
  QPushButton* retry_ = nullptr;

  QWidget* draftBox_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  // In the editor's place while the note is one it cannot lay out within a moment (saved so by an
  // earlier Kelvo, or received with a command): the note is kept whole, and this says so.
  QFrame* longNote_ = nullptr;
  QLabel* longNoteText_ = nullptr;
  QLabel* pasteRefused_ = nullptr;  // why the last paste into the note was refused
  std::string shownReceivedNote_;
  QLabel* messageCount_ = nullptr;
  QPushButton* rangeButton_ = nullptr;
  QFrame* messageSurface_ = nullptr;
  ui::KelvoRowList* messages_ = nullptr;
  std::vector<LongMessage> longMessages_;
  std::size_t draftRows_ = 0;
  PieceCache pieceCache_;
  std::uint64_t pieceJob_ = 0;  // the background cut under way, if any (its number)
  std::uint64_t pieceJobs_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QLabel* reading_ = nullptr;  // says the long messages are being read, while they are
  QWidget* folderRow_ = nullptr;
  QLabel* workingFolder_ = nullptr;
  QPushButton* chooseFolder_ = nullptr;
  QLabel* savedForNext_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* send_ = nullptr;

  QWidget* lowerFiller_ = nullptr;
  QPushButton* viewPending_ = nullptr;
  QLabel* otherPendingNote_ = nullptr;
  QPushButton* setAsideOther_ = nullptr;
};

}  // namespace kelvo
