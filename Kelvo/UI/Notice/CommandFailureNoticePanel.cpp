/*
 * Builds the small frameless notice window and connects it to the notice that supplies its
 * content. The registered presenter turns each content it receives into a new panel, places it,
 * shows it and hands back a closure that closes it. The panel has no owner and deletes itself on
 * closing, so that closure holds a guarded pointer. The buttons only forward to the callbacks in
 * the content.
 */
#include "Kelvo/UI/Notice/CommandFailureNoticePanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelvo::ui {

CommandFailureNoticePanel::CommandFailureNoticePanel(const CommandFailureNotice::Content& content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  // There is no parent to delete the panel, so closing it must free it.
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setObjectName("CommandFailureNoticePanel");
  setWindowTitle(QString::fromUtf8(CommandFailureNotice::title.data(),
                                   static_cast<qsizetype>(CommandFailureNotice::title.size())));
  // The id selector keeps the border and rounding on the panel itself; an unscoped rule would also
  // reach the labels and buttons inside.
  setStyleSheet(
      "#CommandFailureNoticePanel { background: palette(window); border: 1px solid palette(mid); "
      "border-radius: 12px; }");
  setFixedWidth(panelWidth);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(10);

  auto* header = new QHBoxLayout();
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  auto* title = new QLabel(windowTitle(), this);
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  close_ = new QToolButton(this);
  close_->setText(QString::fromUtf8("✕"));
  close_->setAutoRaise(true);
  close_->setToolTip("Close");
  close_->setAccessibleName("Close");
  close_->setFocusPolicy(Qt::NoFocus);
  header->addWidget(icon);
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(close_);
  layout->addLayout(header);

  context_ = new QLabel(QString::fromStdString(content.context), this);
  QFont caption = context_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  context_->setFont(caption);
  context_->setForegroundRole(QPalette::PlaceholderText);
  // Fixed to plain text, because a label otherwise guesses the format and could render markup
  // found in the text.
  context_->setTextFormat(Qt::PlainText);
  layout->addWidget(context_);

  message_ = new QLabel(QString::fromStdString(content.message), this);
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  layout->addWidget(message_);

  details_ = new QPushButton("View in Kelvo", this);
  details_->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(details_, 0, Qt::AlignLeft);

  // The callback is copied, so the content need not outlive the constructor. The click does not
  // close the panel directly; that happens through the closure given to the notice.
  connect(close_, &QToolButton::clicked, this, [dismiss = content.dismiss] {
    if (dismiss) dismiss();
  });
  connect(details_, &QPushButton::clicked, this, [openDetails = content.openDetails] {
    if (openDetails) openDetails();
  });
}

void CommandFailureNoticePanel::placeOnScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  adjustSize();
  const QRect area = screen->availableGeometry();
  // With an available area at 0,0 and 1920 wide, x is 1920 - 380 - 20 = 1520 and y is 20.
  move(area.x() + area.width() - panelWidth - screenInset, area.y() + screenInset);
}

void installCommandFailureNoticePanel(CommandFailureNotice& notice) {
  notice.setPresenter([](const CommandFailureNotice::Content& content) -> std::function<void()> {
    // Without any screen nothing is shown.
    if (!QGuiApplication::primaryScreen()) return nullptr;
    auto* panel = new CommandFailureNoticePanel(content);
    panel->placeOnScreen();
    panel->show();
    panel->raise();
    // The pointer becomes null once the panel is deleted, so a late call does nothing.
    return [guarded = QPointer<CommandFailureNoticePanel>(panel)] {
      if (guarded) guarded->close();
    };
  });
}

}  // namespace kelvo::ui
