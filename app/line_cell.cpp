/*
 * Builds the region table's row widget and the round flag view inside it. configure reads model,
 * currentLocation and the Facts passed in, then sets the labels, the flag, the premium mark, the
 * connected state and the accessible name. paintEvent draws the state on top of that in layers:
 * selection tint, connected gradient, hover overlay, tick and focus mark. The flag shows a
 * placeholder at first and is replaced when FlagImages calls back, through a QPointer in case the
 * view is gone by then. Left-button presses go to the callback set with setOnPress.
 */
#include "app/line_cell.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStringList>

#include "app/app_style.h"
#include "app/flag_images.h"
#include "app/images.h"
#include "connection/lines_manager.h"
#include "core/app_constants.h"

namespace vandrel::app {

namespace {

// The flag view is fixed at 30×30 points.
constexpr int kFlagSize = 30;
constexpr qreal kTickWidth = 2.5;
// The tick's middle, from the row's right edge.
constexpr qreal kTickInset = 13.0;
constexpr qreal kFlagBorderWidth = 1.5;
// No picture lives there: regions without icon get only the placeholder.
constexpr const char* kNoFlagAddress = "https://flags.invalid/none.png";

QColor qColor(const core::RgbaColor& c) {
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                          static_cast<float>(c.blue), static_cast<float>(c.alpha));
}

}  // namespace

// ---- FlagView ------------------------------------------------------------------

FlagView::FlagView(QWidget* parent) : QWidget(parent) { setFixedSize(kFlagSize, kFlagSize); }

void FlagView::setPicture(const QPixmap& picture) {
  picture_ = picture;
  update();
}

void FlagView::setRoundBorder(bool on) {
  roundBorder_ = on;
  update();
}

void FlagView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF bounds = rect();
  // The clip turns a square flag picture into a disc.
  if (roundBorder_) {
    QPainterPath clip;
    clip.addEllipse(bounds);
    painter.setClipPath(clip);
  }
  // A null picture leaves only the white ring, when round borders are on.
  if (!picture_.isNull()) painter.drawPixmap(bounds.toRect(), picture_);
  if (roundBorder_) {
    painter.setClipping(false);
    // Clipping is off first so the ring is not cut. The half-width inset keeps the 1.5-point
    // stroke inside the 30×30 bounds: the ellipse spans 0.75 to 29.25.
    const qreal inset = kFlagBorderWidth / 2;
    painter.setPen(QPen(Qt::white, kFlagBorderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(bounds.adjusted(inset, inset, -inset, -inset));
  }
}

// ---- LineCell ------------------------------------------------------------------

LineCell::LineCell(FlagImages& flags, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent),
      flags_(flags),
      clock_(clock),
      iconView_(new FlagView(this)),
      regionLabel_(new QLabel(this)),
      pingLabel_(new QLabel(this)),
      premiumIcon_(new QLabel(this)) {
  setObjectName("LineCell");
  setFixedHeight(kHeight);
  setAttribute(Qt::WA_Hover);
  // The table lets one row at a time into the keyboard's reach.
  setFocusPolicy(Qt::NoFocus);
  iconView_->setObjectName("iconView");
  regionLabel_->setObjectName("regionLabel");
  pingLabel_->setObjectName("pingLabel");
  premiumIcon_->setObjectName("premiumIcon");
  // Region names come from the service.
  regionLabel_->setTextFormat(Qt::PlainText);
  pingLabel_->setTextFormat(Qt::PlainText);
  // A palette and a font, not a style sheet: each widget with a sheet of
  // its own costs the style's polish of it, a few milliseconds a row, and
  // rows are made whenever they scroll into view.
  const auto text = [](QLabel* label, const QColor& color, int pixelSize) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
  };
  text(regionLabel_, Qt::white, 14);
  text(pingLabel_, QColor(153, 153, 153), 12);
  // Scaled once and shared by every row, because the static is built on first use.
  static const QPixmap premium =
      appImage("icon_premium").scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  premiumIcon_->setPixmap(premium);
  premiumIcon_->hide();

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(24, 0, 24, 0);
  row->setSpacing(12);
  row->addWidget(iconView_);
  row->addWidget(regionLabel_, 1);
  row->addWidget(premiumIcon_);
  row->addWidget(pingLabel_);
}

// Hover and selection each add this overlay, so a hovered chosen row gets about twice the tint.
QColor LineCell::selectedColor() { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.02f); }

QString LineCell::pingTextOf(const core::RegionsItem& region) {
  // No line list, an empty one or a null first line all print "-- ms".
  if (!region.lines || region.lines->empty() || !region.lines->front()) {
    return QStringLiteral("-- ms");
  }
  const std::optional<std::int64_t> ping = region.lines->front()->pingTime();
  // A missing ping, 999 and -1 all print "-- ms"; any other value prints as "<n> ms".
  if (!ping || *ping == 999 || *ping == -1) return QStringLiteral("-- ms");
  return QString::number(*ping) + QStringLiteral(" ms");
}

bool LineCell::isAutomaticRow() const {
  return model && model->name && *model->name == connection::kSmartLocationName;
}

void LineCell::configure(const Facts& facts) {
  // Without a model the row keeps whatever it showed before.
  if (!model) return;
  isSelectedRegion_ = facts.isSelectedRegion;
  showFlag();
  regionLabel_->setText(QString::fromStdString(model->identifier(clock_)));
  pingLabel_->setText(pingTextOf(*model));
  if (isAutomaticRow()) {
    iconView_->setRoundBorder(false);
    // The automatic row overwrites the ping text it was just given and drops the round border.
    pingLabel_->setText(QString());
  } else {
    iconView_->setRoundBorder(true);
  }
  premiumIcon_->setVisible(facts.expiredAccount && !isAutomaticRow());
  // Connected only when the tunnel is up and currentLocation has the same identifier as the model,
  // both computed with the same clock.
  connectedGradient_ = facts.connected && currentLocation &&
                       currentLocation->identifier(clock_) == model->identifier(clock_);
  // Set last, because accessibleText reads the labels, the premium mark and connectedGradient_
  // that were just set.
  setAccessibleName(accessibleText());
  update();
}

QString LineCell::accessibleText() const {
  // Region "Japan", ping "87 ms" and connected give "Japan, 87 ms, connected"; the automatic row's
  // empty ping is left out.
  QStringList parts{regionLabel_->text()};
  if (!pingLabel_->text().isEmpty()) parts << pingLabel_->text();
  if (showsPremiumMark()) parts << QStringLiteral("premium");
  if (connectedGradient_) parts << QStringLiteral("connected");
  return parts.join(QStringLiteral(", "));
}

void LineCell::showFlag() {
  // The key is the icon if there is one, then the icon URL, then a fixed address that has no
  // picture, which leaves only the placeholder.
  const std::string key = model->icon ? *model->icon
                          : model->iconUrl ? *model->iconUrl
                                           : std::string(kNoFlagAddress);
  if (isAutomaticRow()) {
    // For the automatic row the key names a local drawing: icon "icon_autoselect" becomes
    // "btn_icon_autoselect". A key without a drawing gets the grey placeholder.
    iconView_->setPicture(appImage("btn_" + key));
    return;
  }
  iconView_->setPicture(appImage("country_default"));
  QPointer<FlagView> view(iconView_);
  flags_.load(key, [view](const QPixmap& picture) {
    if (view) view->setPicture(picture);
  });
}

QString LineCell::regionText() const { return regionLabel_->text(); }
QString LineCell::pingText() const { return pingLabel_->text(); }
// isHidden, not isVisible, so the answer is right even while the row itself is not shown.
bool LineCell::showsPremiumMark() const { return !premiumIcon_->isHidden(); }

void LineCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect bounds = rect();
  // The order matters: the gradient covers the selection tint, and the hover overlay, tick and
  // focus mark are drawn over both.
  if (isSelectedRegion_) painter.fillRect(bounds, selectedColor());
  if (connectedGradient_) {
    // From the left edge's middle to 1.3 widths out: the far colour is
    // never quite reached inside the row.
    QLinearGradient gradient(QPointF(0, bounds.height() * 0.5),
                             QPointF(bounds.width() * 1.3, bounds.height() * 0.5));
    gradient.setColorAt(0, qColor(core::themeColor()));
    gradient.setColorAt(1, QColor(30, 30, 36));
    painter.fillRect(bounds, gradient);
  }
  if (highlight_) painter.fillRect(bounds, selectedColor());
  // The window colour is passed on so that focusMarkColor can choose a mark that contrasts with
  // it.
  const QColor face = palette().color(QPalette::Window);
  if (isSelectedRegion_) drawTick(painter, face);
  if (hasFocus()) drawFocusMark(painter, bounds, face);
}

void LineCell::drawTick(QPainter& painter, const QColor& face) const {
  // In the row's right margin, where the gradient of a connected row has
  // faded: the tint alone is too faint to tell the chosen row by.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(focusMarkColor(face), kTickWidth, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
  // 13 points in from the right edge at half the height: y 25 on the 50-point row.
  const QPointF middle(width() - kTickInset, height() / 2.0);
  painter.drawPolyline(QPolygonF({middle + QPointF(-7, 0), middle + QPointF(-2.5, 5),
                                  middle + QPointF(7, -6)}));
  painter.restore();
}

void LineCell::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // The flag check skips a repaint when the pointer is already counted as inside.
  if (!highlight_) {
    highlight_ = true;
    update();
  }
}

void LineCell::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (highlight_) {
    highlight_ = false;
    update();
  }
}

void LineCell::mousePressEvent(QMouseEvent* event) {
  // Other buttons get QWidget's default handling, which leaves them to the parent.
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  // The event's time lets the table's callback tell single clicks from double clicks.
  press(event->timestamp());
}

void LineCell::press(std::optional<std::uint64_t> eventTime) {
  // The press may rebuild the table and with it this row: nothing after it.
  if (onPress_) {
    // The local copy keeps the callback alive while it runs, even if it destroys this row and with
    // it onPress_.
    auto onPress = onPress_;
    onPress(eventTime);
  }
}

void LineCell::mouseDoubleClickEvent(QMouseEvent* event) {
  // The table tells single from double clicks by the events' times.
  mousePressEvent(event);
}

}  // namespace vandrel::app
