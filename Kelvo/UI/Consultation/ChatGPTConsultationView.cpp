/*
 * Shows the sheet for asking ChatGPT about a folder and keeps its controls in step with the
 * consultation model. Button presses and typing go to the model; refresh() then reduces the model
 * to a Snapshot and applies it to the widgets if it differs from the one shown. The constructor
 * builds the widgets first, then subscribes to the model and runs the first refresh. Where the
 * browser cannot be driven, the sheet offers the ZIP's location and a copy button in place of
 * sending and checking.
 */
#include "Kelvo/UI/Consultation/ChatGPTConsultationView.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "Platform/Applications.h"
#include "Platform/Desktop.h"
#include "Platform/Pasteboard.h"

namespace kelvo {

namespace Theme = KelvoTheme;

namespace {

// Reads the bytes as UTF-8, which the literals with "…" and "·" need as well.
QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrappedLabel(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QProgressBar* smallSpinner(QWidget* parent) {
  auto* spinner = new QProgressBar(parent);
  spinner->setRange(0, 0);  // indeterminate
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 10);
  // Hidden until refresh() finds the matching work running; a hidden widget takes no room in its
  // layout row.
  spinner->setVisible(false);
  return spinner;
}

// Looks in the desktop's icon theme first, then in the widget style. SP_CustomBase serves as the
// mark for "no fallback", in which case the result may be a null icon and the caller has to cope
// with that.
QIcon themedIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget& widget) {
  QIcon icon = QIcon::fromTheme(name);
  if (icon.isNull() && fallback != QStyle::SP_CustomBase) icon = widget.style()->standardIcon(fallback);
  return icon;
}

// A decimal number with at most `digits` fraction digits, trailing zeros dropped.
std::string decimal(double value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  std::string text = buffer;
  // Zeros are dropped only after a decimal point: "2.50" becomes "2.5" and "2.00" becomes "2",
  // while "100", printed with no fraction digits, keeps its zeros.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------- the snapshot

ChatGPTConsultationView::Snapshot ChatGPTConsultationView::snapshot(const ChatGPTConsultationModel& model) {
  Snapshot s;
  // Any of the three operations blocks choosing a folder and checking, so a second one cannot be
  // started from those buttons meanwhile.
  const bool busy = model.isPreparing() || model.isSending() || model.isChecking();
  s.chooseFolderEnabled = !busy;
  s.folderProgress = model.isPreparing();
  // Without an archive sourceFolder stays unset, and refresh() hides the whole summary on that
  // sign.
  if (const auto& archive = model.archive()) {
    s.sourceFolder = archive->sourceFolder.string();
    s.countLine =
        std::to_string(archive->fileCount) + " files · " + formattedByteCount(archive->byteCount) + " (uncompressed)";
    s.zipLine = "ZIP attachment: " + formattedByteCount(archive->archiveByteCount);
  }
  s.question = model.question();
  // Stays locked after a send was attempted, even once it has ended, so the text shown remains the
  // question that attempt was made with.
  s.editorEnabled = !(model.isSending() || model.isChecking() || model.attemptedSend());
  s.status = model.status();
  s.statusDetails = model.statusDetails();
  s.byHand = !ChatGPTConsultationModel::sendsInBrowser();
  if (const auto& archive = model.archive()) s.zipPath = archive->fileURL.string();
  s.copyEnabled = model.canCopyQuestion();
  s.conversationURL = model.conversationURL();
  // Preparing an archive does not hold the sheet open; sending and checking do.
  s.closeEnabled = !(model.isSending() || model.isChecking());
  // The title follows the same test as the button's click handler, so the label names what a press
  // will do.
  s.checkTitle = model.attemptedSend() ? "Check delivery" : "Check connection";
  s.checkEnabled = !busy;
  s.actionProgress = model.isSending() || model.isChecking();
  s.sendEnabled = model.canSend();
  return s;
}

// Formats a size in decimal units, where 1 KB is 1000 bytes. Below 1000 the exact count is given,
// such as "1 byte" or "999 bytes". Above that, KB has no fraction digits, MB at most one and
// larger units at most two: 1,540,000 bytes is 1540 KB, moves up to 1.54 and prints as "1.5 MB".
std::string ChatGPTConsultationView::formattedByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes < 0) return "-" + formattedByteCount(-bytes);
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Runs parallel to units, one entry for each; a new unit needs its digit count here and a higher
  // bound in the loop.
  static const int digits[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  while (unit < 5) {
    const double scale = std::pow(10.0, digits[unit]);
    // Tests the value as it will be rounded, not the raw one. 999,999 bytes is 999.999 KB, which
    // rounds to 1000, so the loop moves on and the result is "1 MB" rather than "1000 KB".
    if (std::round(value * scale) / scale < 1000.0) break;
    value /= 1000.0;
    ++unit;
  }
  return decimal(value, digits[unit]) + " " + units[unit];
}

// ---------------------------------------------------------------- the folder dialog

std::optional<std::filesystem::path> ChatGPTConsultationView::runFolderDialog() {
  // Runs modally over the active window, and returns nothing when the dialog is cancelled.
  QFileDialog dialog(QApplication::activeWindow());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, "Use this folder");
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // Anything but exactly one non-empty path counts as no choice.
  if (chosen.size() != 1 || chosen.front().isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.front().toStdString());
}

// ---------------------------------------------------------------- the sheet

ChatGPTConsultationView::ChatGPTConsultationView(ChatGPTConsultationModel& model, std::function<void()> dismiss,
                                                 QWidget* parent)
    : QWidget(parent), model_(model), dismiss_(std::move(dismiss)) {
  // A picker already set on the model is kept. The default is a static function, so the model
  // holds no pointer to this view through it.
  if (!model_.hasFolderPicker()) model_.setFolderPicker(&ChatGPTConsultationView::runFolderDialog);
  setFixedSize(640, 620);
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  // 1. Title row.
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  auto* icon = new Theme::KelvoBrandIcon(this);
  icon->setFixedSize(32, 32);
  titleRow->addWidget(icon);
  auto* title = new QLabel("Ask ChatGPT about a repository", this);
  title->setFont(Theme::title());
  titleRow->addWidget(title, 1);
  column->addLayout(titleRow);

  // 2. What it does: where the browser cannot be driven, what Kelvo does instead.
  const bool byHand = !ChatGPTConsultationModel::sendsInBrowser();
  explanation_ = wrappedLabel(
      byHand ? "Sending to ChatGPT in a browser is not possible on this desktop: Kelvo cannot enter text in "
               "another application here. Kelvo makes a ZIP of a folder and copies your question; in ChatGPT, "
               "attach the ZIP and paste the question."
             : "Send a folder as a ZIP with your question to ChatGPT in Dia. This does not create a link.",
      font(), this);
  explanation_->setObjectName("consultationExplanation");
  column->addWidget(explanation_);

  // 3. Folder row.
  auto* folderRow = new QHBoxLayout();
  chooseFolder_ = new QPushButton(themedIcon("folder", QStyle::SP_DirIcon, *this), "Choose folder…", this);
  connect(chooseFolder_, &QPushButton::clicked, this, [this] {
    model_.chooseFolder();
    refresh();
  });
  folderRow->addWidget(chooseFolder_);
  folderProgress_ = smallSpinner(this);
  folderRow->addWidget(folderProgress_);
  folderRow->addStretch(1);
  column->addLayout(folderRow);

  // 4. Archive summary.
  summary_ = new QWidget(this);
  auto* summaryColumn = new QVBoxLayout(summary_);
  summaryColumn->setContentsMargins(0, 0, 0, 0);
  summaryColumn->setSpacing(4);
  sourceFolder_ = wrappedLabel(QString(), Theme::detail(), summary_);
  // QLabel guesses the format of its text by default; a folder name that looks like markup would
  // then be rendered instead of shown as it is.
  sourceFolder_->setTextFormat(Qt::PlainText);
  sourceFolder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont medium = Theme::detail();
  medium.setWeight(QFont::Medium);
  countLine_ = wrappedLabel(QString(), medium, summary_);
  zipLine_ = wrappedLabel(QString(), Theme::caption(), summary_);
  summaryColumn->addWidget(sourceFolder_);
  summaryColumn->addWidget(countLine_);
  summaryColumn->addWidget(zipLine_);
  // Where the ZIP is, to attach it by hand.
  auto* zipRow = new QHBoxLayout();
  zipRow->setSpacing(8);
  zipPath_ = wrappedLabel(QString(), Theme::caption(), summary_);
  zipPath_->setObjectName("zipPath");
  zipPath_->setTextFormat(Qt::PlainText);
  zipPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  zipRow->addWidget(zipPath_, 1);
  showZip_ = new QPushButton("Show ZIP", summary_);
  showZip_->setObjectName("showZip");
  showZip_->setToolTip("Open the folder that holds the ZIP");
  connect(showZip_, &QPushButton::clicked, this, [this] {
    // Takes the archive at the moment of the press, since it may have changed since the button was
    // drawn, and opens the ZIP's parent folder, not the ZIP itself.
    if (const auto& archive = model_.archive(); archive && platform::hasDesktop()) {
      platform::desktop().applications().openURL(
          QUrl::fromLocalFile(QString::fromStdString(archive->fileURL.parent_path().string())).toString().toStdString());
    }
  });
  zipRow->addWidget(showZip_, 0, Qt::AlignTop);
  summaryColumn->addLayout(zipRow);
  summary_->setVisible(false);
  column->addWidget(summary_);

  // 5. What is left out.
  excludes_ = wrappedLabel(
      "Excludes Git-ignored untracked files, .git, .env, common key and credential filenames, and symbolic links. "
      "File contents are not scanned. Preparation limit: 100 MB.",
      Theme::caption(), this);
  column->addWidget(excludes_);

  // 6. The question's label.
  auto* questionRow = new QHBoxLayout();
  questionRow->setSpacing(6);
  const QIcon pencil = themedIcon("document-edit", QStyle::SP_CustomBase, *this);
  // There is no style fallback for this icon, so without a themed one the label stands alone, with
  // no empty gap before it.
  if (!pencil.isNull()) {
    auto* pencilLabel = new QLabel(this);
    pencilLabel->setPixmap(pencil.pixmap(14, 14));
    questionRow->addWidget(pencilLabel);
  }
  questionLabel_ = new QLabel("Question", this);
  questionLabel_->setFont(medium);
  questionRow->addWidget(questionLabel_);
  questionRow->addStretch(1);
  column->addLayout(questionRow);

  // 7. The question editor.
  editor_ = new QPlainTextEdit(this);
  editor_->setFont(Theme::body());
  editor_->setMinimumHeight(150);
  editor_->setAccessibleName("Question for ChatGPT");
  // Tab moves on to the next control instead of entering a tab character, so the keyboard can
  // leave the editor.
  editor_->setTabChangesFocus(true);
  // Filled before textChanged is connected, so the model's own question is not sent back to it as
  // an edit.
  editor_->setPlainText(qt(model_.question()));
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { questionEdited(); });
  // The only stretching row: the sheet has a fixed size, and the editor takes the height that the
  // other rows leave.
  column->addWidget(editor_, 1);

  // 8. Where it goes.
  destination_ = wrappedLabel(
      "Destination: the selected ChatGPT tab in Dia. Open an empty tab for the intended account first. Uses the model "
      "selected in the browser; Pro is not selected automatically.",
      Theme::caption(), this);
  destination_->setVisible(!byHand);
  column->addWidget(destination_);

  // 9. Status line.
  status_ = wrappedLabel(QString(), Theme::detail(), this);
  status_->setTextFormat(Qt::PlainText);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(status_);
  // A failure's diagnostic record: never the message, only on request.
  detailsToggle_ = new QPushButton("Details", this);
  detailsToggle_->setObjectName("statusDetailsToggle");
  detailsToggle_->setFlat(true);
  detailsToggle_->setCheckable(true);
  detailsToggle_->setVisible(false);
  column->addWidget(detailsToggle_, 0, Qt::AlignLeft);
  details_ = wrappedLabel(QString(), Theme::caption(), this);
  details_->setObjectName("statusDetails");
  details_->setTextFormat(Qt::PlainText);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setVisible(false);
  connect(detailsToggle_, &QPushButton::toggled, this, [this](bool open) {
    // Reads the details last applied by refresh(), so opening the toggle shows nothing when there
    // are none.
    details_->setVisible(open && !shown_.statusDetails.empty());
  });
  column->addWidget(details_);

  // 10. The conversation's link.
  link_ = new QLabel(this);
  link_->setTextFormat(Qt::RichText);
  // The target "open" is only a placeholder that makes the text a link. The handler ignores it and
  // opens the model's current conversation address, so this text never has to be rebuilt when the
  // address changes.
  link_->setText("<a href=\"open\">Open in ChatGPT</a>");
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link_->setVisible(false);
  connect(link_, &QLabel::linkActivated, this, [this](const QString&) {
    if (const auto& url = model_.conversationURL()) platform::desktop().applications().openURL(*url);
  });
  column->addWidget(link_);

  // 11. Actions.
  auto* actions = new QHBoxLayout();
  close_ = new QPushButton("Close", this);
  close_->setFlat(true);
  connect(close_, &QPushButton::clicked, this, [this] {
    if (dismiss_) dismiss_();
  });
  actions->addWidget(close_);
  check_ = new QPushButton("Check connection", this);
  check_->setFlat(true);
  connect(check_, &QPushButton::clicked, this, [this] {
    // After an attempted send the button looks for that message's receipt; before one it tests the
    // connection.
    if (model_.attemptedSend()) {
      model_.recheckReceipt();
    } else {
      model_.checkConnection();
    }
    refresh();
  });
  actions->addWidget(check_);
  actions->addStretch(1);
  actionProgress_ = smallSpinner(this);
  actions->addWidget(actionProgress_);
  send_ = new QPushButton(themedIcon("document-send", QStyle::SP_CustomBase, *this), "Send to ChatGPT", this);
  Theme::kelvoPrimaryAction(*send_);
  connect(send_, &QPushButton::clicked, this, [this] {
    model_.send();
    refresh();
  });
  actions->addWidget(send_);
  copyQuestion_ = new QPushButton(themedIcon("edit-copy", QStyle::SP_CustomBase, *this), "Copy question", this);
  copyQuestion_->setObjectName("copyQuestion");
  Theme::kelvoPrimaryAction(*copyQuestion_);
  connect(copyQuestion_, &QPushButton::clicked, this, [this] {
    // The copy is skipped when there is no desktop, as there is then no pasteboard to write to.
    if (platform::hasDesktop()) model_.copyQuestion(platform::desktop().pasteboard());
    refresh();
  });
  actions->addWidget(copyQuestion_);
  column->addLayout(actions);
  // Only what works on this desktop is offered.
  check_->setVisible(!byHand);
  send_->setVisible(!byHand);
  copyQuestion_->setVisible(byHand);
  // This button lies inside summary_, so it appears only once there is an archive, whatever is set
  // here.
  showZip_->setVisible(byHand);

  // Inside a QDialog push buttons are auto-default, and Return could then press one of them by
  // accident.
  for (QPushButton* button : {chooseFolder_, close_, check_, send_, copyQuestion_, showZip_, detailsToggle_})
    button->setAutoDefault(false);

  applyColours();
  // Must come after the widgets are built, because refresh() touches nearly all of them without
  // testing for null.
  subscription_ = model_.subscribe([this] { refresh(); });
  // snapshot() sets this title to one of two non-empty texts, so an emptied one can never compare
  // equal.
  shown_.checkTitle.clear();  // force the first refresh to apply everything
  refresh();
}

ChatGPTConsultationView::~ChatGPTConsultationView() = default;

void ChatGPTConsultationView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Colours are resolved for one appearance at a time, so a switch between light and dark has to
  // compute them again.
  if (event->type() == QEvent::PaletteChange) applyColours();
}

void ChatGPTConsultationView::applyColours() {
  const auto appearance = Theme::appearanceOf(palette());
  // Starts from the current palette, so roles other than the three set below keep their values.
  QPalette p = palette();
  p.setColor(QPalette::Window, Theme::canvas.resolved(appearance));
  p.setColor(QPalette::Link, Theme::blue.resolved(appearance));
  p.setColor(QPalette::Highlight, Theme::blue.resolved(appearance));
  // setPalette sends a palette change of its own; the guard keeps it from recursing.
  static thread_local bool applying = false;
  if (applying) return;
  applying = true;
  setPalette(p);
  applying = false;
  const QString secondary = "color: " + Theme::css(Theme::secondaryText(appearance)) + ";";
  // These labels take their colour from a style sheet holding a fixed value, so it is written
  // again on each palette change.
  for (QLabel* label : {explanation_, zipLine_, excludes_, destination_}) label->setStyleSheet(secondary);
  editor_->setStyleSheet(
      QString("QPlainTextEdit { background-color: %1; border: 1px solid %2; border-radius: 8px; "
              "padding: 8px; }")
          .arg(Theme::css(Theme::surface.resolved(appearance)), Theme::css(Theme::border.resolved(appearance))));
}

void ChatGPTConsultationView::questionEdited() {
  // Set while refresh() itself replaces the text; without this test the model's question would be
  // sent back to it as if the user had typed it.
  if (applyingQuestion_) return;
  model_.setQuestion(editor_->toPlainText().toStdString());
}

// Called on the model's change notification, and right after each action so that the sheet shows
// the operation's start at once.
void ChatGPTConsultationView::refresh() {
  const Snapshot s = snapshot(model_);
  // Ends the work when nothing visible changed. It also makes the second call cheap when an
  // action's notification has already refreshed the sheet.
  if (s == shown_) return;
  // Stored before the widgets change, so a handler that runs during the updates below sees the new
  // values.
  shown_ = s;

  chooseFolder_->setEnabled(s.chooseFolderEnabled);
  folderProgress_->setVisible(s.folderProgress);
  summary_->setVisible(s.sourceFolder.has_value());
  sourceFolder_->setText(s.sourceFolder ? qt(*s.sourceFolder) : QString());
  countLine_->setText(qt(s.countLine));
  zipLine_->setText(qt(s.zipLine));
  // The editor is written only when its text differs. While the user types, the model's question
  // already equals the text, and setPlainText would throw away the cursor position and the undo
  // history at each key.
  if (editor_->toPlainText().toStdString() != s.question) {
    applyingQuestion_ = true;
    editor_->setPlainText(qt(s.question));
    applyingQuestion_ = false;
  }
  editor_->setEnabled(s.editorEnabled);
  status_->setText(qt(s.status));
  detailsToggle_->setVisible(!s.statusDetails.empty());
  details_->setText(qt(s.statusDetails));
  // The toggle stays checked while it is hidden, so if the user had opened the details, those of a
  // later failure show at once.
  details_->setVisible(!s.statusDetails.empty() && detailsToggle_->isChecked());
  zipPath_->setText(s.zipPath.empty() ? QString() : "ZIP file: " + qt(s.zipPath));
  // The path is for attaching the ZIP by hand, so it stays hidden where the browser does the
  // sending.
  zipPath_->setVisible(s.byHand && !s.zipPath.empty());
  copyQuestion_->setEnabled(s.copyEnabled);
  link_->setVisible(s.conversationURL.has_value());
  close_->setEnabled(s.closeEnabled);
  check_->setText(qt(s.checkTitle));
  check_->setEnabled(s.checkEnabled);
  actionProgress_->setVisible(s.actionProgress);
  send_->setEnabled(s.sendEnabled);
}

}  // namespace kelvo
