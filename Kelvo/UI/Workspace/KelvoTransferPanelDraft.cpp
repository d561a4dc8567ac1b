// The lower area of the transfer panel: the pending message while a saved transfer awaits its
// receipt or a retry, and the draft where the note and range are prepared and the transfer is
// copied or sent.

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;

namespace {

QString surfaceStyle(const QWidget& host, const char* type, int radius) {
  const QColor fill = KelvoTheme::surface.resolved(KelvoTheme::appearanceOf(host.palette()));
  return QString("%1 { background-color: %2; color: %3; border: none; border-radius: %4px; padding: 8px; }")
      .arg(type, KelvoTheme::css(fill), KelvoTheme::css(primaryText(host)))
      .arg(radius);
}

}  // namespace

QWidget* KelvoTransferPanel::pendingMessage() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  QFont medium = KelvoTheme::detail();
  medium.setWeight(QFont::Medium);
  header->addWidget(label(this, "Pending transfer", medium));
  header->addStretch();
  header->addWidget(button("Transfer details", actions_.details, !working()));
  column->addLayout(header);

  auto* saved = new QTextBrowser;
  saved->setObjectName("pendingMessage");
  saved->setPlainText(qs(snapshot_.pendingMessage));
  saved->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  saved->setStyleSheet(surfaceStyle(*this, "QTextBrowser", 10));
  column->addWidget(saved, 1);

  auto* actionsRow = new QHBoxLayout;
  if (snapshot_.waitingForPaste) {
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role != "To") continue;
      if (endpoint.isNew) {
        const Agent agent = endpoint.agent;
        actionsRow->addWidget(button("Choose destination\u2026",
                                     [choose = actions_.choose, agent] { if (choose) choose(agent); }, !working()));
      }
      break;  // only the first destination card counts
    }
  }
  actionsRow->addStretch();
  actionsRow->addWidget(button("\u2713 Check delivery", actions_.checkDelivery,
                               !working() && !snapshot_.checkingDelivery));
  if (snapshot_.state.canRetry) {
    auto* retry = button("\u21BB " + qs(snapshot_.primaryTitle), actions_.send, snapshot_.canSend);
    retry->setObjectName("primary");
    KelvoTheme::kelvoPrimaryAction(*retry);
    actionsRow->addWidget(retry);
  }
  column->addLayout(actionsRow);
  return box;
}

QWidget* KelvoTransferPanel::draft() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  QFont medium = KelvoTheme::detail();
  medium.setWeight(QFont::Medium);
  column->addWidget(label(this, "Instructions", medium));

  // The kept note editor: its text follows the model unless it already holds it.
  if (editor_->toPlainText().toStdString() != instructions_) {
    applyingText_ = true;
    editor_->setPlainText(qs(instructions_));
    editor_->moveCursor(QTextCursor::End);
    applyingText_ = false;
  }
  editor_->setFont(KelvoTheme::body());
  editor_->setStyleSheet(surfaceStyle(*this, "QPlainTextEdit", 8));
  editor_->setAccessibleName(showsNextDraft_ ? "Instructions for the next transfer" : "Instructions");
  editor_->setEnabled(!working());
  column->addWidget(editor_);

  auto* rangeRow = new QHBoxLayout;
  auto* count = label(this,
                      snapshot_.messages.empty() ? QString("No new messages")
                                                 : QString::number(snapshot_.messages.size()) + " messages",
                      KelvoTheme::detail());
  count->setObjectName("messageCount");
  rangeRow->addWidget(count);
  rangeRow->addStretch();
  if (snapshot_.hasRange) rangeRow->addWidget(button("Message range", actions_.range, !working()));
  column->addLayout(rangeRow);

  // The messages, laid out again only when they change.
  if (snapshot_.messages != shownMessages_ || snapshot_.sourceLabel != shownSourceLabel_) {
    QString html;
    for (const auto& message : snapshot_.messages) {
      const std::string& speaker = message.role == "assistant" ? snapshot_.sourceLabel : std::string("You");
      html += "<p style=\"margin-bottom:16px\"><b>" + qs(speaker).toHtmlEscaped() + "</b><br>" +
              qs(message.text).toHtmlEscaped().replace('\n', "<br>") + "</p>";
    }
    messageView_->setHtml(html);
    shownMessages_ = snapshot_.messages;
    shownSourceLabel_ = snapshot_.sourceLabel;
  }
  messageView_->setStyleSheet(surfaceStyle(*this, "QTextBrowser", 10));
  column->addWidget(messageView_, 1);

  if (snapshot_.needsFolder && !showsNextDraft_) {
    auto* folderRow = new QHBoxLayout;
    auto* folder = label(this, snapshot_.workingFolder ? qs(*snapshot_.workingFolder) : QString("Choose a working folder"),
                         KelvoTheme::caption());
    folder->setObjectName("workingFolder");
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(button("Choose folder\u2026", actions_.chooseFolder, !working()));
    column->addLayout(folderRow);
  }

  auto* sendRow = new QHBoxLayout;
  sendRow->addStretch();
  if (showsNextDraft_ && snapshot_.hasPending) {
    sendRow->addWidget(label(this, "Saved for the next transfer", KelvoTheme::caption(), true));
  } else {
    auto* copy = button("Copy", actions_.copy, snapshot_.canCopy);
    copy->setObjectName("copy");
    copy->setToolTip("Copy for manual sending (\u21E7\u2318C)");
    copy->setAccessibleName("Copy message");
    sendRow->addWidget(copy);
    auto* send = button((snapshot_.state.canRetry ? "\u21BB " : "\u27A4 ") + qs(snapshot_.primaryTitle), actions_.send,
                        snapshot_.canSend);
    send->setObjectName("primary");
    KelvoTheme::kelvoPrimaryAction(*send);
    sendRow->addWidget(send);
  }
  column->addLayout(sendRow);
  return box;
}

}  // namespace kelvo
