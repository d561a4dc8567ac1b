// The lower area of the transfer panel: the pending message while a saved transfer awaits its
// receipt or a retry, and the draft where the note and range are prepared and the transfer is
// copied or sent.

#include <QApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"
#include "Platform/Runtime.h"

namespace kelvo {

using namespace ui;

namespace {

// The note's editor: a paste it could not lay out within a moment goes to the panel instead.
class NoteEditor final : public QPlainTextEdit {
 public:
  std::function<bool(const QString&)> takesPaste;

 protected:
  void insertFromMimeData(const QMimeData* source) override {
    if (source && source->hasText() && takesPaste && takesPaste(source->text())) return;
    QPlainTextEdit::insertFromMimeData(source);
  }
};

}  // namespace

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

  // The saved message whole and selectable, laid out a piece at a time as it comes into sight,
  // however long it is.
  pendingSurface_ = new QFrame;
  pendingSurface_->setObjectName("pendingSurface");
  auto* surfaceColumn = new QVBoxLayout(pendingSurface_);
  surfaceColumn->setContentsMargins(16, 16, 4, 16);
  savedMessage_ = new KelvoRowList(ListLook::text());
  savedMessage_->setObjectName("pendingMessage");
  savedMessage_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  surfaceColumn->addWidget(savedMessage_);
  column->addWidget(pendingSurface_, 1);

  // Not found in its destination: why, and the ways out that copy nothing again.
  notFound_ = label(this, {}, KelvoTheme::caption(), true);
  notFound_->setObjectName("notFoundNotice");
  notFound_->setWordWrap(true);
  notFound_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  notFound_->hide();
  column->addWidget(notFound_);

  auto* actionsRow = new QHBoxLayout;
  chooseDestination_ = button("Choose destination\u2026", [this] {
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role != "To") continue;
      if (actions_.choose) actions_.choose(endpoint.agent);
      return;
    }
  });
  actionsRow->addWidget(chooseDestination_);
  arrived_ = button("It arrived", [this] {
    if (actions_.arrived) actions_.arrived();
  });
  arrived_->setObjectName("arrived");
  arrived_->setToolTip("Mark this transfer as arrived in Claude Code without copying it again");
  actionsRow->addWidget(arrived_);
  setAside_ = button("Set aside", [this] {
    if (actions_.setAside) actions_.setAside();
  });
  setAside_->setObjectName("setAside");
  setAside_->setToolTip("Wait for it no more: its messages are offered again and its note comes back");
  actionsRow->addWidget(setAside_);
  // The saved message copied again, to paste by hand where a send could not take it.
  copyPending_ = button("Copy", [this] {
    if (actions_.copy) actions_.copy();
  });
  copyPending_->setObjectName("copyPending");
  copyPending_->setAccessibleName("Copy message");
  copyPending_->setToolTip("Copy the saved message to paste it yourself");
  actionsRow->addWidget(copyPending_);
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
  savedMessage_->setText(snapshot_.pendingMessage, KelvoTheme::body());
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
  const QString notFound = qs(snapshot_.notFound.value_or(""));
  if (notFound_->text() != notFound) notFound_->setText(notFound);
  notFound_->setVisible(snapshot_.notFound.has_value());
  arrived_->setVisible(snapshot_.canSettleByHand);
  setAside_->setVisible(snapshot_.canSetAside);
  setAside_->setEnabled(!working());
  // Offered where a failed send left the saved message (by hand, copying is the primary action).
  copyPending_->setVisible(!snapshot_.copiesByHand && snapshot_.canCopy);
  copyPending_->setEnabled(snapshot_.canCopy);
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

  auto* editor = new NoteEditor;
  editor->takesPaste = [this](const QString& pasted) { return refuseLongPaste(pasted); };
  editor_ = editor;
  editor_->setObjectName("instructions");
  editor_->setFixedHeight(66);
  editor_->setFont(KelvoTheme::body());
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (applyingText_) return;
    pasteRefused_->hide();
    const std::string text = editor_->toPlainText().toStdString();
    instructions_ = text;
    if (setInstructions_) setInstructions_(text);
  });
  column->addWidget(editor_);
  pasteRefused_ = label(this, {}, KelvoTheme::caption(), true);
  pasteRefused_->setObjectName("pasteRefused");
  pasteRefused_->setWordWrap(true);
  pasteRefused_->hide();
  column->addWidget(pasteRefused_);

  longNote_ = new QFrame;
  longNote_->setObjectName("longNote");
  longNote_->setMinimumHeight(66);
  auto* longNoteRow = new QHBoxLayout(longNote_);
  longNoteRow->setContentsMargins(12, 8, 12, 8);
  longNoteText_ = label(this, {}, KelvoTheme::detail(), true);
  longNoteText_->setObjectName("longNoteText");
  longNoteText_->setWordWrap(true);
  longNoteRow->addWidget(longNoteText_, 1);
  auto* clearNote = button("Clear note", [this] {
    instructions_.clear();
    if (setInstructions_) setInstructions_(instructions_);
    updateNote();
  });
  clearNote->setObjectName("clearNote");
  longNoteRow->addWidget(clearNote);
  longNote_->hide();
  column->addWidget(longNote_);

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
  ListLook look = ListLook::text();
  look.lineSpacing = 8;
  look.rowSpacing = 16;
  messages_ = new KelvoRowList(look);
  messages_->setObjectName("messages");
  messages_->setTextSelectable(true);
  surfaceColumn->addWidget(messages_);
  reading_ = label(this, "Reading the conversation's long messages…", KelvoTheme::detail());
  reading_->setObjectName("readingMessages");
  reading_->setAlignment(Qt::AlignCenter);
  reading_->hide();
  surfaceColumn->addWidget(reading_, 1);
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

KelvoTransferPanel::DraftRow KelvoTransferPanel::draftRow(std::size_t row) const {
  // The last long message starting at or before the row.
  auto after = std::upper_bound(longMessages_.begin(), longMessages_.end(), row,
                                [](std::size_t r, const LongMessage& long_) { return r < long_.firstRow; });
  if (after == longMessages_.begin()) return {row, 0, nullptr};
  const LongMessage& long_ = *std::prev(after);
  const std::size_t pieces = long_.cut->ends.size();
  if (row < long_.firstRow + pieces) return {long_.message, row - long_.firstRow, long_.cut.get()};
  return {long_.message + 1 + (row - long_.firstRow - pieces), 0, nullptr};
}

std::size_t KelvoTransferPanel::firstDraftRow(std::size_t message) const {
  auto after = std::upper_bound(longMessages_.begin(), longMessages_.end(), message,
                                [](std::size_t m, const LongMessage& long_) { return m < long_.message; });
  if (after == longMessages_.begin()) return message;
  const LongMessage& long_ = *std::prev(after);
  if (long_.message == message) return long_.firstRow;
  return long_.firstRow + long_.cut->ends.size() + (message - long_.message - 1);
}

std::shared_ptr<const KelvoTransferPanel::Pieces> KelvoTransferPanel::piecesOf(const std::string& text) {
  // Most messages are one piece: short, and of fewer lines than a piece holds.
  if (text.size() <= textPieceBytes &&
      (text.size() < textPieceBreaks ||
       static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < textPieceBreaks)) {
    return nullptr;
  }
  // Cut as shown, so that no piece ends inside what the editor drops.
  auto pieces = std::make_shared<Pieces>();
  pieces->shown = ClaudeCodePaste::shownForm(text);
  pieces->ends = textPieceEnds(pieces->shown ? *pieces->shown : text);
  if (pieces->ends.size() <= 1) return nullptr;
  return pieces;
}

const std::shared_ptr<const KelvoTransferPanel::Pieces>* KelvoTransferPanel::PieceCache::find(const Message& message,
                                                                                              std::size_t index) const {
  // The very message (a list of the same storage, from another start), or, at the same place, one
  // of the same id and text (the transcript read again as it grew).
  const Message* at = &message;
  if (!list.empty() && at >= list.begin() && at < list.end())
    index = static_cast<std::size_t>(at - list.begin());
  else if (index >= list.size() || list[index].id != message.id || list[index].text != message.text)
    return nullptr;
  return &of[index];
}

void KelvoTransferPanel::cutInBackground(const MessageList& list) {
  const std::uint64_t job = ++pieceJobs_;
  pieceJob_ = job;
  // The list shares its messages' storage, which nobody changes: the background reads it as it is.
  mainExecutor().runInBackground([this, job, list, alive = alive_] {
    std::vector<std::shared_ptr<const Pieces>> of;
    of.reserve(list.size());
    for (const Message& message : list) of.push_back(piecesOf(message.text));
    post([this, job, list, alive, of = std::move(of)]() mutable {
      if (!*alive || pieceJob_ != job) return;
      pieceJob_ = 0;
      pieceCache_ = PieceCache{list, std::move(of)};
      MessagesChange all;
      all.any = all.all = true;
      updateDraft(all);
    });
  });
}

KelvoTransferPanel::MessagesChange KelvoTransferPanel::pieceMessages(const MessagesChange& messages) {
  std::vector<LongMessage> before = std::move(longMessages_);
  longMessages_.clear();
  const auto& list = snapshot_.messages;
  // What is not cut yet: much of it (a long transcript just read) is cut away from the window's
  // thread, and the list waits for it; a little is cut here.
  std::size_t newText = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].text.size() > textPieceBreaks && !pieceCache_.find(list[i], i)) newText += list[i].text.size();
  }
  if (newText > backgroundPieceBytes && hasMainExecutor()) {
    if (!pieceJob_) cutInBackground(list);
    reading_->show();
    messages_->hide();
    const bool wasShown = draftRows_ > 0;
    draftRows_ = 0;
    MessagesChange all;
    all.any = all.all = wasShown || messages.any;
    return all;
  }
  pieceJob_ = 0;  // a cut still under way is of a list no longer shown
  reading_->hide();
  messages_->show();
  PieceCache cache{list, std::vector<std::shared_ptr<const Pieces>>(list.size())};
  std::size_t rows = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* known = pieceCache_.find(list[i], i);
    cache.of[i] = known ? *known : piecesOf(list[i].text);
    if (!cache.of[i]) {
      ++rows;
      continue;
    }
    LongMessage long_{i, rows, cache.of[i]};
    rows += cache.of[i]->ends.size();
    longMessages_.push_back(std::move(long_));
  }
  pieceCache_ = std::move(cache);
  const std::size_t rowsBefore = draftRows_;
  draftRows_ = rows;
  if (messages.all) return messages;
  // The messages that were there keep their rows unless one of them is cut differently now.
  std::size_t kept = 0;
  while (kept < before.size() && kept < longMessages_.size() && before[kept] == longMessages_[kept]) ++kept;
  const bool samePieces =
      kept == before.size() && (kept == longMessages_.size() || longMessages_[kept].firstRow >= rowsBefore);
  if (!samePieces) {
    MessagesChange all;
    all.any = all.all = true;
    return all;
  }
  MessagesChange change = messages;
  change.rows.clear();
  for (const std::size_t message : messages.rows) {
    const std::size_t first = firstDraftRow(message);
    const std::size_t pieces = draftRow(first).pieces();
    for (std::size_t piece = 0; piece < pieces; ++piece) change.rows.push_back(first + piece);
  }
  return change;
}

void KelvoTransferPanel::setCopyHelp(const QString& help) { copy_->setToolTip(help); }

bool KelvoTransferPanel::refuseLongPaste(const QString& pasted) {
  // The note as the paste would leave it, judged without making it when the paste alone is too
  // long: the window would hold still for as long as the editor lays out what it cannot.
  const QTextCursor cursor = editor_->textCursor();
  const qsizetype length =
      editor_->document()->characterCount() - 1 - (cursor.selectionEnd() - cursor.selectionStart()) + pasted.size();
  QString why;
  if (length > textFieldLimit) {
    why = QString("Not pasted: the note would be %1 characters long; it holds up to %2.")
              .arg(QLocale(QLocale::English).toString(length), QLocale(QLocale::English).toString(textFieldLimit));
  } else {
    QString note = editor_->toPlainText();
    note.replace(cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart(), pasted);
    if (textFieldCut(note) < 0) {
      pasteRefused_->hide();
      return false;  // the editor takes it
    }
    why = QString(
              "Not pasted: the text holds a character with more than %1 combining marks on it, more than the "
              "note can show.")
              .arg(QLocale(QLocale::English).toString(markRunLimit));
  }
  pasteRefused_->setText(why + " The note is as it was.");
  pasteRefused_->show();
  return true;
}

void KelvoTransferPanel::updateNote() {
  // The kept note editor: its text follows the model unless it already holds it, so typing keeps
  // its cursor, its focus and any composition in progress. A note it could not lay out within a
  // moment (pasted, received, or saved so) is never given to it: it stays whole in the model, and
  // a line in the editor's place says so.
  bool editable = true;
  if (editor_->toPlainText().toStdString() != instructions_) {
    pasteRefused_->hide();
    editable = fitsATextField(instructions_);
    applyingText_ = true;
    if (editable) {
      editor_->setPlainText(qs(instructions_));
      editor_->moveCursor(QTextCursor::End);
    } else if (!editor_->document()->isEmpty()) {
      editor_->clear();
    }
    applyingText_ = false;
  }
  if (!editable) {
    const bool tooLong = instructions_.size() > static_cast<std::size_t>(3 * textFieldLimit) ||
                         qs(instructions_).size() > textFieldLimit;
    longNoteText_->setText((tooLong ? "This note is too long to edit here (" + byteSize(instructions_.size()) + ")."
                                    : QString("This note holds a character with more than %1 combining marks on "
                                              "it, more than can be edited here.")
                                          .arg(QLocale(QLocale::English).toString(markRunLimit))) +
                           " It is kept whole and goes with the transfer; Clear note empties it.");
  }
  if (editor_->isHidden() == editable) {
    const bool focused = editor_->hasFocus();
    editor_->setVisible(editable);
    longNote_->setVisible(!editable);
    if (focused && !editable) longNote_->findChild<QPushButton*>("clearNote")->setFocus();
    if (editable && longNote_->isAncestorOf(QApplication::focusWidget())) editor_->setFocus();
  }
}

void KelvoTransferPanel::updateDraft(const MessagesChange& messagesChanged) {
  updateNote();
  editor_->setAccessibleName(showsNextDraft_ ? "Instructions for the next transfer" : "Instructions");
  editor_->setEnabled(!working());

  // Without a conversation read (its read failed), nothing says there is nothing new.
  messageCount_->setText(snapshot_.messages.empty() && !snapshot_.hasRange ? QString("No messages read")
                         : snapshot_.messages.empty()                      ? QString("No new messages")
                         : snapshot_.messages.size() == 1                  ? QString("1 message")
                                                          : QString::number(snapshot_.messages.size()) + " messages");
  rangeButton_->setVisible(snapshot_.hasRange);
  rangeButton_->setEnabled(!working());

  if (messagesChanged.any) {
    const MessagesChange rowsChanged = pieceMessages(messagesChanged);
    // Rows are described from the snapshot the panel holds, one at a time as they come into
    // sight, so a long transcript costs nothing until it is scrolled, and a long message nothing
    // beyond its pieces in sight.
    auto idOf = [this](std::size_t index) {
      const DraftRow at = draftRow(index);
      std::string id = snapshot_.messages[at.message].id + "#" + std::to_string(at.message);
      if (at.cut) id += "." + std::to_string(at.piece);
      return id;
    };
    auto describe = [this, idOf](std::size_t index) {
      const DraftRow at = draftRow(index);
      const Message& message = snapshot_.messages[at.message];
      ListRow row;
      row.id = idOf(index);
      std::size_t start = 0;
      std::size_t end = message.text.size();
      std::string_view text = message.text;
      if (at.cut) {
        if (at.cut->shown) text = *at.cut->shown;
        start = at.piece == 0 ? 0 : at.cut->ends[at.piece - 1];
        end = at.cut->ends[at.piece];
      }
      if (at.piece == 0) {
        QFont speakerFont = KelvoTheme::detail();
        speakerFont.setBold(true);
        row.lines.push_back(
            {message.role == "assistant" ? qs(snapshot_.sourceLabel) : QString("You"), speakerFont, false, 1});
      }
      // A piece of a long message is cut from its text as shown; a short message is shown whole.
      row.lines.push_back(
          {at.cut ? QString::fromUtf8(text.data() + start, static_cast<qsizetype>(end - start)) : shownText(text),
           KelvoTheme::body(), false, RowLine::noLineLimit, true});
      row.continuesAbove = at.piece > 0;
      row.continuesBelow = at.piece + 1 < at.pieces();
      return row;
    };
    const auto change = rowsChanged.all        ? KelvoRowModel::Change::all
                        : rowsChanged.appended ? KelvoRowModel::Change::appended
                                               : KelvoRowModel::Change::rows;
    messages_->describeRows(draftRows_, describe, idOf, change, rowsChanged.rows);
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
