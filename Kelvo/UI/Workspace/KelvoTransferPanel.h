#pragma once
// The working area of the main window: the card of the transfer being prepared, sent or awaited.
// It draws only from one workspace snapshot and the note text, and acts only through the record of
// callbacks its host gives it. Its one local state, whether the draft of the next transfer is
// shown, lasts as long as the snapshot's editing context (contextID) stays the same.

#include <QWidget>
#include <functional>
#include <string>

#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"

class QPlainTextEdit;
class QTextBrowser;
class QVBoxLayout;

namespace kelvo {

class KelvoTransferPanel : public QWidget {
 public:
  explicit KelvoTransferPanel(QWidget* parent = nullptr);
  ~KelvoTransferPanel() override;

  // Draws the panel for a new snapshot. `setInstructions` receives the note as the user types it.
  void update(const KelvoWorkspaceSnapshot& snapshot, const std::string& instructions,
              KelvoWorkspaceActions actions, std::function<void(std::string)> setInstructions);

  const KelvoWorkspaceSnapshot& snapshot() const { return snapshot_; }
  bool showsNextDraft() const { return showsNextDraft_; }
  // What the panel publishes for the "Transfer" menu.
  KelvoTransferCommandActions commandActions() const;
  // Called after every redraw, when what the panel publishes may have changed.
  std::function<void()> onRebuilt;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  bool working() const { return snapshot_.state.sending || snapshot_.state.loading; }
  QWidget* emptyState();
  QWidget* cardsArea();
  QWidget* card(const KelvoWorkspaceSnapshot::Endpoint& endpoint);
  QWidget* directionControls(const KelvoWorkspaceSnapshot::Endpoint& a, const KelvoWorkspaceSnapshot::Endpoint& b);
  QWidget* directionButton(const std::string& fromID, const std::string& toID, bool right);
  QWidget* statusLine();
  QWidget* errorPanel(const std::string& message);
  QWidget* pendingMessage();
  QWidget* draft();

  KelvoWorkspaceSnapshot snapshot_;
  bool hasSnapshot_ = false;
  std::string instructions_;
  KelvoWorkspaceActions actions_;
  std::function<void(std::string)> setInstructions_;
  bool showsNextDraft_ = false;
  std::string contextID_;

  QVBoxLayout* outer_ = nullptr;
  QWidget* content_ = nullptr;
  // Kept across redraws so typing keeps its cursor and focus, and a long conversation is laid out
  // again only when its messages change.
  QPlainTextEdit* editor_ = nullptr;
  QTextBrowser* messageView_ = nullptr;
  std::vector<Message> shownMessages_;
  std::string shownSourceLabel_;
  bool applyingText_ = false;
  bool rebuilding_ = false;
};

}  // namespace kelvo
