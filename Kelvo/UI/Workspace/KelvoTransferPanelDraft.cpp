// The lower area of the transfer panel: the pending message while a saved transfer awaits its
// receipt or a retry, and the draft where the note and range are prepared and the transfer is
// copied or sent.

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;

void KelvoTransferPanel::buildPending() {
  pendingBox_ = new QWidget;
  pendingBox_->setObjectName("pendingBox");
  auto* column = new QVBoxLayout(pendingBox_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  QFont medium = KelvoTheme::detail();
  medium.setWeight(QFont::Medium);
  header->setSpacing(5);
  header->addWidget(new KelvoTheme::KelvoLockSymbol(medium));
  header->addWidget(label(this, "Pending transfer", medium));
  header->addStretch();
  transferDetails_ = button("Transfer details", [this] {
    if (actions_.details) actions_.details();
  });
  header->addWidget(transferDetails_);
  column->addLayout(header);

  // A plain-text view lays out only the part in sight, however long the saved message.
  savedMessage_ = new QPlainTextEdit;
  savedMessage_->setObjectName("pendingMessage");
  savedMessage_->setReadOnly(true);
  savedMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  savedMessage_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  column->addWidget(savedMessage_, 1);

  auto* actionsRow = new QHBoxLayout;
  chooseDestination_ = button("Choose destination\u2026", [this] {
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role != "To") continue;
      if (actions_.choose) actions_.choose(endpoint.agent);
      return;
    }
  });
  actionsRow->addWidget(chooseDestination_);
  actionsRow->addStretch();
  checkDelivery_ = button("\u2713 Check delivery", [this] {
    if (actions_.checkDelivery) actions_.checkDelivery();
  });
  actionsRow->addWidget(checkDelivery_);
  retry_ = button({}, [this] {
    if (actions_.send) actions_.send();
  });
  retry_->setObjectName("primary");
  KelvoTheme::kelvoPrimaryAction(*retry_);
  actionsRow->addWidget(retry_);
  column->addLayout(actionsRow);
}

void KelvoTransferPanel::updatePending() {
  transferDetails_->setEnabled(!working());
  if (!hasShownPending_ || shownPending_ != snapshot_.pendingMessage) {
    savedMessage_->setPlainText(qs(snapshot_.pendingMessage));
    shownPending_ = snapshot_.pendingMessage;
    hasShownPending_ = true;
  }
  // Only the first destination card counts.
  bool offerDestination = false;
  if (snapshot_.waitingForPaste) {
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role != "To") continue;
      offerDestination = endpoint.isNew;
      break;
    }
  }
  chooseDestination_->setVisible(offerDestination);
  chooseDestination_->setEnabled(!working());
  checkDelivery_->setEnabled(!working() && !snapshot_.checkingDelivery);
  retry_->setVisible(snapshot_.state.canRetry || snapshot_.copiesByHand);
  retry_->setText((snapshot_.copiesByHand ? "" : "\u21BB ") + qs(snapshot_.primaryTitle));
  retry_->setEnabled(snapshot_.canSend);
}

void KelvoTransferPanel::buildDraft() {
  draftBox_ = new QWidget;
  draftBox_->setObjectName("draftBox");
  auto* column = new QVBoxLayout(draftBox_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  QFont medium = KelvoTheme::detail();
  medium.setWeight(QFont::Medium);
  column->addWidget(label(this, "Instructions", medium));

  editor_ = new QPlainTextEdit;
  editor_->setObjectName("instructions");
  editor_->setFixedHeight(66);
  editor_->setFont(KelvoTheme::body());
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (applyingText_) return;
    const std::string text = editor_->toPlainText().toStdString();
    instructions_ = text;
    if (setInstructions_) setInstructions_(text);
  });
  column->addWidget(editor_);

  auto* rangeRow = new QHBoxLayout;
  messageCount_ = label(this, {}, KelvoTheme::detail());
  messageCount_->setObjectName("messageCount");
  rangeRow->addWidget(messageCount_);
  rangeRow->addStretch();
  rangeButton_ = button("Message range", [this] {
    if (actions_.range) actions_.range();
  });
  rangeRow->addWidget(rangeButton_);
  column->addLayout(rangeRow);

  messageSurface_ = new QFrame;
  messageSurface_->setObjectName("messageSurface");
  auto* surfaceColumn = new QVBoxLayout(messageSurface_);
  surfaceColumn->setContentsMargins(16, 16, 4, 16);
  ListLook look;
  look.padding = 0;
  look.lineSpacing = 8;
  look.rowSpacing = 16;
  look.radius = 0;
  messages_ = new KelvoRowList(look);
  messages_->setObjectName("messages");
  messages_->setFocusPolicy(Qt::NoFocus);
  surfaceColumn->addWidget(messages_);
  column->addWidget(messageSurface_, 1);

  folderRow_ = new QWidget;
  auto* folderRow = new QHBoxLayout(folderRow_);
  folderRow->setContentsMargins(0, 0, 0, 0);
  workingFolder_ = label(this, {}, KelvoTheme::caption());
  workingFolder_->setObjectName("workingFolder");
  folderRow->addWidget(workingFolder_, 1);
  chooseFolder_ = button("Choose folder\u2026", [this] {
    if (actions_.chooseFolder) actions_.chooseFolder();
  });
  folderRow->addWidget(chooseFolder_);
  column->addWidget(folderRow_);

  auto* sendRow = new QHBoxLayout;
  sendRow->addStretch();
  savedForNext_ = label(this, "Saved for the next transfer", KelvoTheme::caption(), true);
  sendRow->addWidget(savedForNext_);
  copy_ = button("Copy", [this] {
    if (actions_.copy) actions_.copy();
  });
  copy_->setObjectName("copy");
  copy_->setAccessibleName("Copy message");
  sendRow->addWidget(copy_);
  send_ = button({}, [this] {
    if (actions_.send) actions_.send();
  });
  send_->setObjectName("primary");
  KelvoTheme::kelvoPrimaryAction(*send_);
  sendRow->addWidget(send_);
  column->addLayout(sendRow);
}

void KelvoTransferPanel::setCopyHelp(const QString& help) { copy_->setToolTip(help); }

void KelvoTransferPanel::updateDraft(const MessagesChange& messagesChanged) {
  // The kept note editor: its text follows the model unless it already holds it, so typing keeps
  // its cursor, its focus and any composition in progress.
  if (editor_->toPlainText().toStdString() != instructions_) {
    applyingText_ = true;
    editor_->setPlainText(qs(instructions_));
    editor_->moveCursor(QTextCursor::End);
    applyingText_ = false;
  }
  editor_->setAccessibleName(showsNextDraft_ ? "Instructions for the next transfer" : "Instructions");
  editor_->setEnabled(!working());

  messageCount_->setText(snapshot_.messages.empty() ? QString("No new messages")
                                                    : QString::number(snapshot_.messages.size()) + " messages");
  rangeButton_->setVisible(snapshot_.hasRange);
  rangeButton_->setEnabled(!working());

  if (messagesChanged.any) {
    // Rows are described from the snapshot the panel holds, one at a time as they come into
    // sight, so a long transcript costs nothing until it is scrolled.
    auto describe = [this](std::size_t index) {
      const Message& message = snapshot_.messages[index];
      QFont speakerFont = KelvoTheme::detail();
      speakerFont.setBold(true);
      ListRow row;
      row.id = message.id + "#" + std::to_string(index);
      row.lines.push_back(
          {message.role == "assistant" ? qs(snapshot_.sourceLabel) : QString("You"), speakerFont, false, 1});
      row.lines.push_back({capped(message.text, 8), KelvoTheme::body(), false, 8});
      return row;
    };
    auto idOf = [this](std::size_t index) { return snapshot_.messages[index].id + "#" + std::to_string(index); };
    const auto change = messagesChanged.all        ? KelvoRowModel::Change::all
                        : messagesChanged.appended ? KelvoRowModel::Change::appended
                                                   : KelvoRowModel::Change::rows;
    messages_->describeRows(snapshot_.messages.size(), describe, idOf, change, messagesChanged.rows);
  }

  folderRow_->setVisible(snapshot_.needsFolder && !showsNextDraft_);
  workingFolder_->setText(snapshot_.workingFolder ? qs(*snapshot_.workingFolder) : QString("Choose a working folder"));
  chooseFolder_->setEnabled(!working());

  const bool savedOnly = showsNextDraft_ && snapshot_.hasPending;
  savedForNext_->setVisible(savedOnly);
  copy_->setVisible(!savedOnly);
  copy_->setEnabled(snapshot_.canCopy);
  send_->setVisible(!savedOnly);
  send_->setText((snapshot_.copiesByHand     ? ""
                  : snapshot_.state.canRetry ? "\u21BB "
                                             : "\u27A4 ") +
                 qs(snapshot_.primaryTitle));
  send_->setEnabled(snapshot_.canSend);
}

}  // namespace kelvo
