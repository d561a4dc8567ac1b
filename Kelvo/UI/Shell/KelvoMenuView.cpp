#include "Kelvo/UI/Shell/KelvoMenuView.h"

#include <QAction>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTransform>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"

namespace kelvo {

KelvoMenuView::KelvoMenuView(DesktopCommandMonitor& monitor, Environment environment, QWidget* parent)
    : QMenu(parent), monitor_(monitor), environment_(std::move(environment)) {
  show_ = addAction("Show Kelvo", this, [this] {
    if (environment_.openWindow) environment_.openWindow("main");
    if (environment_.activate) environment_.activate();
  });
  state_ = addAction("");
  state_->setObjectName("monitoringLine");
  // A line of text, not a command: choosing it does nothing.
  toggle_ = addAction("", this, [this] {
    if (monitor_.isMonitoring()) {
      monitor_.pause();
    } else {
      monitor_.resumeMonitoring();
    }
  });
  addSeparator();
  quit_ = addAction("Quit Kelvo", this, [this] {
    if (environment_.quit) environment_.quit();
  });
  quit_->setShortcut(QKeySequence("Ctrl+Q"));
  subscription_ = monitor_.subscribe([this] { render(); });
  render();
}

KelvoMenuView::~KelvoMenuView() { subscription_.reset(); }

void KelvoMenuView::render() {
  const bool on = monitor_.isMonitoring();
  state_->setText(on ? "Codex / Claude /kelvo: On" : "Codex / Claude /kelvo: Off");
  toggle_->setText(on ? "Pause monitoring" : "Resume monitoring");
  // Where capture cannot work, resuming cannot take effect: the line above says it is off.
  toggle_->setVisible(on || monitor_.captureAvailable());
  if (!on && !monitor_.captureAvailable()) state_->setText("Codex / Claude /kelvo: Not available on this desktop");
}

namespace KelvoMenuBarIcon {

QPainterPath glyph() {
  // Two closed outlines in design units (x 224…1047, y 235…1033): a rounded speech bubble whose
  // tail points down-left, and an arrow cut into it that carries the conversation across.
  QPainterPath design;
  design.moveTo(424, 235);
  design.lineTo(847, 235);
  design.cubicTo(957, 235, 1047, 325, 1047, 435);
  design.lineTo(1047, 683);
  design.cubicTo(1047, 793, 957, 883, 847, 883);
  design.lineTo(560, 883);
  design.lineTo(344, 1033);
  design.lineTo(384, 883);
  design.cubicTo(294, 873, 224, 793, 224, 683);
  design.lineTo(224, 435);
  design.cubicTo(224, 325, 314, 235, 424, 235);
  design.closeSubpath();
  // The arrow, wound the other way so the non-zero fill leaves it open.
  design.moveTo(420, 500);
  design.lineTo(420, 618);
  design.lineTo(700, 618);
  design.lineTo(700, 700);
  design.lineTo(880, 559);
  design.lineTo(700, 418);
  design.lineTo(700, 500);
  design.closeSubpath();
  QTransform transform;
  transform.translate(-3.3547995139732674, -3.325637910085053);
  transform.scale(0.019441069258809233, 0.019441069258809233);
  return transform.map(design);
}

const QIcon& image() {
  static const QIcon icon = [] {
    QIcon made;
    for (int scale : {1, 2}) {
      QImage picture(18 * scale, 18 * scale, QImage::Format_ARGB32_Premultiplied);
      picture.fill(Qt::transparent);
      QPainter painter(&picture);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.scale(scale, scale);
      QPainterPath path = glyph();
      path.setFillRule(Qt::WindingFill);
      painter.fillPath(path, Qt::black);
      painter.end();
      made.addPixmap(QPixmap::fromImage(picture));
    }
    made.setIsMask(true);
    return made;
  }();
  return icon;
}

}  // namespace KelvoMenuBarIcon

}  // namespace kelvo
