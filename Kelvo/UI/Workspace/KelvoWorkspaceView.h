#pragma once
// The content of the main window: the sidebar of links on the left, the transfer panel on the
// right, a toolbar of three buttons, and four window-modal sheets (conversation chooser, message
// range, transfer details, ChatGPT consultation). It is the one place where the panel's callbacks
// are bound to the workspace model. It keeps only presentation state (which sheet is shown, which
// link row is under the pointer, what the chooser is opened for) and redraws from the model on its
// change notification, in place: each part (toolbar, sidebar, panel, the open sheet) is compared
// with what it shows and changed only where its part of the model changed.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"

class QDialog;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolButton;
class QVBoxLayout;
class QAbstractButton;

namespace kelvo {

class KelvoTransferPanel;
namespace ui {
class KelvoRowList;
struct ListRow;
}  // namespace ui

class KelvoWorkspaceView : public QWidget {
 public:
  // Operations of the model and its neighbours that the host provides. A control whose operation
  // is absent stays disabled (its availability is still computed from the model as usual).
  struct Operations {
    std::function<void()> sendRelay;
    std::function<void()> startNewRelay;
    std::function<bool()> copy;  // copies the transfer to the clipboard; answers success
    std::function<void()> copyPendingTransfer;
    std::function<void()> checkRelayReceipts;
    std::function<void()> chooseCreationFolder;
    std::function<void()> submitExistingClaudeDraft;
    std::function<void(const std::string& initialID)> openCompletedCodexInDesktop;
    std::function<void(const ConversationReference&, RelayLinkEnd, const std::string& expectedPairID)>
        appendRelayConversation;
    std::function<bool(RelayLinkEnd, const std::string& expectedPairID)> beginNewRelayConversation;
    // The receipt timer, started when the view comes on screen and stopped when it leaves.
    std::function<void()> startReceiptPolling;
    std::function<void()> stopReceiptPolling;
    // Makes the ChatGPT consultation's sheet content; it calls `dismiss` from its Close button.
    std::function<QWidget*(std::function<void()> dismiss)> consultationSheet;
  };

  // Chooses a transcript file for the panel's message; nothing when cancelled. The default runs a
  // file dialog.
  using FilePanel = std::function<std::optional<std::string>(const TranscriptFilePanel&)>;

  explicit KelvoWorkspaceView(KelvoModel& model, Operations operations = {}, QWidget* parent = nullptr);
  ~KelvoWorkspaceView() override;

  void setFilePanel(FilePanel panel) { filePanel_ = std::move(panel); }
  // The command monitor's state, shown in the sidebar's footer.
  void setMonitoring(bool isMonitoring);
  // A desktop inspection or ChatGPT consultation running: the workspace does not react to input.
  void setDesktopActivity(bool active);

  // What the view publishes for the menu bar, and the call that says it may have changed (after
  // each redraw of the view or of its panel).
  KelvoWorkspaceCommandActions workspaceCommands();
  KelvoTransferCommandActions transferCommands() const;
  void setCommandsChangedHandler(std::function<void()> handler);

  KelvoTransferPanel& panel() { return *panel_; }
  ui::KelvoRowList& sidebarList() { return *sidebarList_; }
  // The list of the open chooser or message-range sheet; null when neither is shown.
  ui::KelvoRowList* sheetList() const { return sheetList_; }
  bool closedLinksExpanded() const { return closedLinksExpanded_; }
  // The sheet currently shown, if any.
  QDialog* sheet() const { return sheet_; }
  bool showsChooser() const { return showsChooser_; }
  bool showsHistory() const { return showsHistory_; }
  bool showsSavedPayload() const { return showsSavedPayload_; }
  bool showsChatGPT() const { return showsChatGPT_; }
  Agent chooserAgent() const { return chooserAgent_; }
  std::optional<RelayLinkEnd> appendEnd() const { return appendEnd_; }
  const std::optional<std::string>& appendPairID() const { return appendPairID_; }

  // Redraws from the model now (the change notification does this on the next turn).
  void render();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool desktopActivity() const;
  bool hasPresentedSheet() const { return showsChooser_ || showsHistory_ || showsSavedPayload_ || showsChatGPT_; }
  bool workspaceEnabled() const;
  KelvoWorkspaceActions makeActions();
  void beginAppend(RelayLinkEnd end, const std::string& pairID);
  void openChooser(Agent agent);
  void importConversation(std::optional<Agent> agent);
  void closeChooser();
  void updateSheet();
  void closeSheetByEscape();
  void renderSidebar();
  void renderToolbar();
  void renderSheet();
  void applyAppearance();
  QWidget* chooserContent();
  QWidget* historyContent();
  QWidget* detailsContent();
  void updateChooser();
  void updateHistory();
  void updateDetails();
  void pickConversation(const std::string& id);
  void activateSidebarRow(const std::string& id);
  void sidebarHovered(const std::optional<std::string>& id);
  void sidebarRowAction(const std::string& id);

  KelvoModel& model_;
  Operations operations_;
  FilePanel filePanel_;
  ChangeNotifier::Subscription subscription_;
  bool isMonitoring_ = false;
  bool externalActivity_ = false;

  // Presentation state.
  std::optional<std::string> hoveredLinkID_;
  bool showsChooser_ = false;
  Agent chooserAgent_ = Agent::codex;
  bool showsHistory_ = false;
  bool showsSavedPayload_ = false;
  std::optional<RelayLinkEnd> appendEnd_;
  std::optional<std::string> appendPairID_;
  bool showsChatGPT_ = false;

  bool closedLinksExpanded_ = false;

  QSplitter* split_ = nullptr;
  QWidget* sidebarPane_ = nullptr;
  ui::KelvoRowList* sidebarList_ = nullptr;
  QLabel* monitoringDot_ = nullptr;
  QLabel* monitoringState_ = nullptr;
  KelvoTransferPanel* panel_ = nullptr;
  QToolButton* newLinkButton_ = nullptr;
  QToolButton* askButton_ = nullptr;
  QToolButton* refreshButton_ = nullptr;
  QDialog* sheet_ = nullptr;
  // Covers the window's content while a sheet is open, so that nothing shows half beside it.
  QWidget* sheetCover_ = nullptr;
  void coverForSheet(bool covered);
  // The window of the last closed chooser, range or details sheet, hidden: the next such sheet
  // shows in it instead of creating a window and its backing store again (a sheet of another size
  // gets a new platform window in it).
  QDialog* keptSheet_ = nullptr;
  QWidget* sheetContent_ = nullptr;
  QWidget* consultation_ = nullptr;
  // The sheet's own closing button: Escape does what it does, and nothing while it is disabled.
  QAbstractButton* sheetClose_ = nullptr;
  bool rendering_ = false;
  bool hasRendered_ = false;
  bool renderedPanelEnabled_ = false;

  // What the sidebar was last drawn from; the same inputs draw nothing.
  // The parts of the records the rows show are compared only when the records' revision moved,
  // and the catalog by its revision alone.
  struct SidebarInputs {
    std::uint64_t recordsRevision = 0;
    RelayPairs pairs;
    std::vector<RelayLink> links;
    std::vector<RelayInitialTransfer> initials;
    std::uint64_t catalogRevision = 0;
    std::optional<std::string> selectedPairID;
    std::optional<std::string> selectedInitialID;
    bool sending = false;
    bool workspaceEnabled = false;
    bool closedExpanded = false;
  };
  std::optional<SidebarInputs> sidebarInputs_;
  // One sidebar row each: a pending new conversation, a link, the "Closed links" group or a
  // closed link; the rows are described from these as they come into sight.
  struct SidebarEntry {
    enum class Kind { pending, link, closedHeader, closed };
    std::string id;
    Kind kind = Kind::link;
    std::size_t index = 0;  // of its pair, or its pending initial transfer, in sidebarInputs_
  };
  std::vector<SidebarEntry> sidebarEntries_;
  const RelayPair& sidebarPair(const SidebarEntry& entry) const { return sidebarInputs_->pairs[entry.index]; }
  const RelayInitialTransfer& sidebarInitial(const SidebarEntry& entry) const {
    return sidebarInputs_->initials[entry.index];
  }
  bool hoveredCanArchive_ = false;

  // The open sheet's parts, changed in place.
  ui::KelvoRowList* sheetList_ = nullptr;
  QLabel* sheetTitle_ = nullptr;
  QLabel* chooserHint_ = nullptr;
  QLabel* noConversations_ = nullptr;  // where the chooser looked, when it found nothing
  QPushButton* chooserRefresh_ = nullptr;
  QWidget* existingLinks_ = nullptr;
  QVBoxLayout* existingRows_ = nullptr;
  QPushButton* newConversationButton_ = nullptr;
  QPushButton* importButton_ = nullptr;
  QProgressBar* discovering_ = nullptr;
  std::optional<std::vector<std::string>> existingLinkKey_;
  // What the chooser's rows were drawn from; the catalog and the records by their revisions.
  struct ChooserInputs {
    Agent agent = Agent::codex;
    bool appending = false;
    std::uint64_t catalogRevision = 0;
    std::uint64_t recordsRevision = 0;
    bool operator==(const ChooserInputs&) const = default;
  };
  std::optional<ChooserInputs> chooserInputs_;
  QLabel* historyExplanation_ = nullptr;
  QLabel* historyNext_ = nullptr;
  struct HistoryInputs {
    std::string conversationID;
    MessageList messages;  // shared with the conversation shown, never copied
    std::string speaker;
    bool operator==(const HistoryInputs&) const = default;
  };
  std::optional<HistoryInputs> historyInputs_;
  std::optional<std::size_t> historySelected_;
  // A closed range sheet's content, hidden, while the model still shows the very list of messages
  // it was drawn from: the range opens again as it was left, without measuring every row again.
  struct KeptHistory {
    QPointer<QWidget> content;
    QLabel* title = nullptr;
    ui::KelvoRowList* list = nullptr;
    QAbstractButton* done = nullptr;
    HistoryInputs inputs;
    std::optional<std::size_t> selected;
  };
  std::optional<KeptHistory> keptHistory_;
  // Lets the kept range content go: always, or only when the model shows other messages now.
  void releaseKeptHistory(bool onlyStale);
  // The catalog entries offered (indices into the model's catalog at chooserInputs_'s revision),
  // and the open pairs as (hash of the session id of the chooser's agent, index into the records'
  // pairs), sorted: 16 bytes a pair, where a map by session id held a copy of each id. A hash
  // shared by two ids only makes a row look at a pair that is not its own.
  std::vector<std::size_t> chooserOffered_;
  std::vector<std::pair<std::size_t, std::size_t>> chooserPairs_;
  // The offered conversation, none when the catalog changed since the rows were drawn.
  const ConversationReference* offeredConversation(std::size_t index) const;
  ui::KelvoRowList* savedPayload_ = nullptr;
  QPushButton* submitDraft_ = nullptr;
  QLabel* submitDraftNote_ = nullptr;
  QPushButton* copySaved_ = nullptr;
  std::function<void()> commandsChanged_;
};

}  // namespace kelvo
