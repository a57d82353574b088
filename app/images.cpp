/*
 * Draws every named application picture with QPainter code instead of loading image files. A
 * name-to-Drawing table pairs each name with a size in points and a draw function, and drawingOf
 * falls back to a grey placeholder for unknown names. render rasterises a drawing at kScale times
 * its point size and marks the pixmap with that device pixel ratio. appImage caches each rendered
 * pixmap for the rest of the process, while drawAppImage paints straight into a target through
 * drawScaled and keeps nothing. Every draw function works in the drawing's own point coordinates,
 * with the origin at the top left.
 */
#include "app/images.h"

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>

#include <functional>
#include <map>
#include <string>

namespace vandrel::app {
namespace {

using Draw = std::function<void(QPainter&, const QRectF&)>;

// points is the logical size; draw always receives a rectangle of exactly that size at the origin,
// and drawScaled's transform maps it onto any target.
struct Drawing {
  QSizeF points;
  Draw draw;
};

// A 20×20 point drawing becomes a 40×40 pixel pixmap with device pixel ratio 2, so it still lays
// out as 20×20.
constexpr qreal kScale = 2.0;

QColor theme() { return QColor(41, 164, 193); }
QColor grey() { return QColor(128, 128, 128); }
// Thin strokes blend into the dark face at their edges: they need a lighter
// grey than filled shapes to stand out as much.
QColor strokeGrey() { return QColor(176, 176, 176); }

// A shield: the tray's picture of the tunnel.
QPainterPath shield(const QRectF& r) {
  QPainterPath path;
  const qreal x = r.x(), y = r.y(), w = r.width(), h = r.height();
  // Starts at the top middle and goes to the right shoulder 18% down, then two cubics meet at the
  // bottom tip; closeSubpath adds the left edge from the left shoulder back to the top.
  path.moveTo(x + w / 2, y);
  path.lineTo(x + w, y + h * 0.18);
  path.cubicTo(x + w, y + h * 0.62, x + w * 0.78, y + h * 0.86, x + w / 2, y + h);
  path.cubicTo(x + w * 0.22, y + h * 0.86, x, y + h * 0.62, x, y + h * 0.18);
  path.closeSubpath();
  return path;
}

void drawWidget(QPainter& p, const QRectF& r, bool on) {
  // Insets by 15% of the width at each side and 8% of the height at top and bottom: for the 20×20
  // drawing the shield spans x 3..17 and y 1.6..18.4.
  const QRectF body = r.adjusted(r.width() * 0.15, r.height() * 0.08, -r.width() * 0.15,
                                 -r.height() * 0.08);
  if (on) {
    p.fillPath(shield(body), theme());
    QPen tick(Qt::white, r.width() * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tick);
    // The tick's points are fractions of r measured from (0,0), which holds because drawScaled
    // always passes a rectangle at the origin.
    p.drawPolyline(QPolygonF({QPointF(r.width() * 0.35, r.height() * 0.5),
                              QPointF(r.width() * 0.46, r.height() * 0.62),
                              QPointF(r.width() * 0.66, r.height() * 0.38)}));
  } else {
    p.setPen(QPen(grey(), r.width() * 0.08));
    p.drawPath(shield(body));
  }
}

// A round power button: the main window's connect control.
void drawPowerButton(QPainter& p, const QRectF& r, const QColor& color) {
  // A fixed 4-point inset, not a fraction: the 120-point button's disc is 112 points wide.
  const QRectF ring = r.adjusted(4, 4, -4, -4);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(ring);
  QPen pen(Qt::white, r.width() * 0.06, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF arc = ring.adjusted(ring.width() * 0.3, ring.height() * 0.3, -ring.width() * 0.3,
                                   -ring.height() * 0.3);
  // Angles are in sixteenths of a degree. The arc starts at 120° and sweeps 300° to 60°, which
  // leaves a 60° gap centred on the top.
  p.drawArc(arc, 120 * 16, 300 * 16);
  // The stem runs from 5% of the ring's height above the arc down to its centre, through the gap
  // at the top.
  p.drawLine(QPointF(arc.center().x(), arc.top() - ring.height() * 0.05),
             QPointF(arc.center().x(), arc.center().y()));
}

// A lightning bolt in a ring: the automatic choice of line.
void drawAutoSelect(QPainter& p, const QRectF& r) {
  p.setPen(QPen(theme(), r.width() * 0.07));
  p.drawEllipse(r.adjusted(r.width() * 0.08, r.height() * 0.08, -r.width() * 0.08,
                           -r.height() * 0.08));
  const qreal w = r.width(), h = r.height();
  p.setPen(Qt::NoPen);
  p.setBrush(theme());
  p.drawPolygon(QPolygonF({QPointF(w * 0.55, h * 0.2), QPointF(w * 0.32, h * 0.55),
                           QPointF(w * 0.48, h * 0.55), QPointF(w * 0.42, h * 0.8),
                           QPointF(w * 0.68, h * 0.42), QPointF(w * 0.52, h * 0.42)}));
}

// A light grey disc with a darker pole (5% wide, half the height) and a rectangle flying from its
// top.
void drawFlagPlaceholder(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 200, 200));
  p.drawEllipse(r.adjusted(2, 2, -2, -2));
  p.setBrush(QColor(150, 150, 150));
  p.drawRect(QRectF(r.width() * 0.35, r.height() * 0.25, r.width() * 0.05, r.height() * 0.5));
  p.drawRect(QRectF(r.width() * 0.4, r.height() * 0.25, r.width() * 0.3, r.height() * 0.2));
}

void drawAvatar(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(theme());
  p.drawEllipse(r.adjusted(1, 1, -1, -1));
  p.setBrush(Qt::white);
  const qreal w = r.width(), h = r.height();
  p.drawEllipse(QRectF(w * 0.35, h * 0.2, w * 0.3, h * 0.3));
  // Only the upper half of the chord rectangle is drawn, from 0.55h to 0.85h, which forms the
  // shoulders under the head.
  p.drawChord(QRectF(w * 0.2, h * 0.55, w * 0.6, h * 0.6), 0, 180 * 16);
}

void drawLogo(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(theme());
  // The corner radius is 22% of each side, so it scales with the 40- and 64-point sizes alike.
  p.drawRoundedRect(r.adjusted(1, 1, -1, -1), r.width() * 0.22, r.height() * 0.22);
  QPen pen(Qt::white, r.width() * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.drawPolyline(QPolygonF({QPointF(r.width() * 0.28, r.height() * 0.3),
                            QPointF(r.width() * 0.5, r.height() * 0.72),
                            QPointF(r.width() * 0.72, r.height() * 0.3)}));
}

void drawLock(QPainter& p, const QRectF& r) {
  const qreal w = r.width(), h = r.height();
  p.setPen(QPen(grey(), w * 0.1));
  p.setBrush(Qt::NoBrush);
  // The upper half of an ellipse ends at y 0.37h; the two short lines carry its ends down to the
  // body at 0.45h.
  p.drawArc(QRectF(w * 0.3, h * 0.12, w * 0.4, h * 0.5), 0, 180 * 16);
  p.drawLine(QPointF(w * 0.3, h * 0.37), QPointF(w * 0.3, h * 0.45));
  p.drawLine(QPointF(w * 0.7, h * 0.37), QPointF(w * 0.7, h * 0.45));
  p.setPen(Qt::NoPen);
  p.setBrush(grey());
  p.drawRoundedRect(QRectF(w * 0.2, h * 0.45, w * 0.6, h * 0.45), w * 0.08, h * 0.08);
}

void drawRefresh(QPainter& p, const QRectF& r) {
  const qreal w = r.width(), h = r.height();
  p.setPen(QPen(theme(), w * 0.1, Qt::SolidLine, Qt::RoundCap));
  // Starts at 30° and sweeps 300°, which leaves the gap on the right between 330° and 30°; the
  // arrowhead sits at the gap's upper end.
  p.drawArc(QRectF(w * 0.2, h * 0.2, w * 0.6, h * 0.6), 30 * 16, 300 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(theme());
  p.drawPolygon(QPolygonF(
      {QPointF(w * 0.72, h * 0.12), QPointF(w * 0.9, h * 0.38), QPointF(w * 0.6, h * 0.38)}));
}

void drawPremium(QPainter& p, const QRectF& r) {
  const qreal w = r.width(), h = r.height();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(232, 176, 40));
  p.drawPolygon(QPolygonF({QPointF(w * 0.1, h * 0.8), QPointF(w * 0.1, h * 0.3),
                           QPointF(w * 0.32, h * 0.52), QPointF(w * 0.5, h * 0.15),
                           QPointF(w * 0.68, h * 0.52), QPointF(w * 0.9, h * 0.3),
                           QPointF(w * 0.9, h * 0.8)}));
}

void drawMode(QPainter& p, const QRectF& r, bool smart) {
  const qreal w = r.width(), h = r.height();
  p.setPen(QPen(smart ? theme() : grey(), w * 0.06));
  p.setBrush(Qt::NoBrush);
  const QRectF globe(w * 0.15, h * 0.15, w * 0.7, h * 0.7);
  p.drawEllipse(globe);
  // An inner ellipse 0.2w narrower on each side forms a meridian, and with the equator line the
  // shape reads as a globe. smart picks the theme colour, otherwise grey.
  p.drawEllipse(globe.adjusted(w * 0.2, 0, -w * 0.2, 0));
  p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
}

// One page of the first-run tour: a coloured panel with its number.
void drawTourPage(QPainter& p, const QRectF& r, int page) {
  QLinearGradient gradient(r.topLeft(), r.bottomRight());
  // Page 1 goes from lighter(115) to darker(120), and page 4 from lighter(160) to darker(150), so
  // each page gets its own shade.
  gradient.setColorAt(0, theme().lighter(100 + page * 15));
  gradient.setColorAt(1, theme().darker(110 + page * 10));
  p.fillRect(r, gradient);
  QFont font = p.font();
  // 40% of the height: 104 pixels on the 260-point page.
  font.setPixelSize(static_cast<int>(r.height() * 0.4));
  font.setBold(true);
  p.setFont(font);
  p.setPen(QColor(255, 255, 255, 200));
  p.drawText(r, Qt::AlignCenter, QString::number(page));
}

// A cog: the settings button.
void drawSetting(QPainter& p, const QRectF& r) {
  const QPointF c = r.center();
  const qreal w = r.width();
  // Translating to the centre makes each rotate(45) turn the next tooth about the cog's middle;
  // after eight turns the teeth cover the full 360°.
  p.save();
  p.translate(c);
  p.setPen(Qt::NoPen);
  p.setBrush(grey());
  for (int tooth = 0; tooth < 8; ++tooth) {
    p.drawRect(QRectF(-w * 0.08, -w * 0.46, w * 0.16, w * 0.2));
    p.rotate(45);
  }
  // Restoring before the ring draws it in untransformed coordinates. Its outer edge at 0.31w
  // (radius 0.25w plus half the 0.12w pen) overlaps the teeth's inner ends at 0.26w.
  p.restore();
  p.setPen(QPen(grey(), w * 0.12));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, w * 0.25, w * 0.25);
}

// A door with an arrow leaving it: sign out.
void drawLogout(QPainter& p, const QRectF& r) {
  const qreal w = r.width(), h = r.height();
  QPen pen(strokeGrey(), w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The door frame is left open on the right between 0.2h and 0.8h, where the arrow's shaft
  // passes.
  p.drawPolyline(QPolygonF({QPointF(w * 0.55, h * 0.2), QPointF(w * 0.55, h * 0.1),
                            QPointF(w * 0.12, h * 0.1), QPointF(w * 0.12, h * 0.9),
                            QPointF(w * 0.55, h * 0.9), QPointF(w * 0.55, h * 0.8)}));
  p.drawLine(QPointF(w * 0.35, h * 0.5), QPointF(w * 0.9, h * 0.5));
  p.drawPolyline(QPolygonF({QPointF(w * 0.72, h * 0.32), QPointF(w * 0.9, h * 0.5),
                            QPointF(w * 0.72, h * 0.68)}));
}

// Two chevrons: more menus than the menu bar has room for.
void drawOverflow(QPainter& p, const QRectF& r, bool down) {
  const qreal w = r.width(), h = r.height();
  p.setPen(QPen(grey(), w * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // Two chevrons 0.25 apart along their axis, each 0.2 deep: down points them at heights at+0.2,
  // otherwise they point right.
  for (const qreal at : {0.3, 0.55}) {
    if (down) {
      p.drawPolyline(QPolygonF({QPointF(w * 0.25, h * at), QPointF(w * 0.5, h * (at + 0.2)),
                                QPointF(w * 0.75, h * at)}));
    } else {
      p.drawPolyline(QPolygonF({QPointF(w * at, h * 0.25), QPointF(w * (at + 0.2), h * 0.5),
                                QPointF(w * at, h * 0.75)}));
    }
  }
}

// A map pin: the current region.
void drawLocationPin(QPainter& p, const QRectF& r) {
  const qreal w = r.width(), h = r.height();
  QPainterPath pin;
  pin.moveTo(w * 0.5, h * 0.95);
  pin.cubicTo(w * 0.3, h * 0.7, w * 0.15, h * 0.55, w * 0.15, h * 0.38);
  // Sweeps -180° from the left point over the top to the right. The arc's box is 0.7w tall too, so
  // the head stays round, and its centre at 0.03h + 0.35w equals 0.38h on the 20×20 drawing, where
  // the inner dot sits.
  pin.arcTo(QRectF(w * 0.15, h * 0.03, w * 0.7, w * 0.7), 180, -180);
  pin.cubicTo(w * 0.85, h * 0.55, w * 0.7, h * 0.7, w * 0.5, h * 0.95);
  p.fillPath(pin, theme());
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(w * 0.5, h * 0.38), w * 0.13, w * 0.13);
}

void drawPlaceholder(QPainter& p, const QRectF& r) {
  p.setPen(QPen(QColor(160, 160, 160), 1));
  p.setBrush(QColor(224, 224, 224));
  // The half-point inset keeps the 1-wide pen inside the rectangle instead of half outside it.
  p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
}

const std::map<std::string, Drawing, std::less<>>& drawings() {
  // The table is built once on first use and never freed, so it outlives static destruction.
  // std::less<> lets find() take a string_view without building a std::string.
  static const auto* const table = [] {
    auto* map = new std::map<std::string, Drawing, std::less<>>{
        {"widget-off", {{20, 20}, [](QPainter& p, const QRectF& r) { drawWidget(p, r, false); }}},
        {"widget-on", {{20, 20}, [](QPainter& p, const QRectF& r) { drawWidget(p, r, true); }}},
        {"icon_autoselect", {{24, 24}, drawAutoSelect}},
        {"btn_icon_autoselect", {{24, 24}, drawAutoSelect}},
        // Dark enough for a white title on it (the sign-in button's face),
        // light enough to stand out on the window's dark face.
        {"btn_Connect",
         {{120, 120},
          [](QPainter& p, const QRectF& r) { drawPowerButton(p, r, QColor(112, 112, 112)); }}},
        {"btn_Connected",
         {{120, 120}, [](QPainter& p, const QRectF& r) { drawPowerButton(p, r, theme()); }}},
        {"country_default", {{24, 24}, drawFlagPlaceholder}},
        {"Avatar", {{40, 40}, drawAvatar}},
        {"logo", {{40, 40}, drawLogo}},
        {"AppIcon", {{64, 64}, drawLogo}},
        {"icon_password_lock", {{16, 16}, drawLock}},
        {"icon_refresh", {{16, 16}, drawRefresh}},
        {"icon_premium", {{16, 16}, drawPremium}},
        {"icon_setting", {{20, 20}, drawSetting}},
        {"icon_logout", {{16, 16}, drawLogout}},
        {"icon_current_region", {{20, 20}, drawLocationPin}},
        {"menu-overflow-right",
         {{12, 12}, [](QPainter& p, const QRectF& r) { drawOverflow(p, r, false); }}},
        {"menu-overflow-down",
         {{12, 12}, [](QPainter& p, const QRectF& r) { drawOverflow(p, r, true); }}},
        {"pic_mode1", {{32, 32}, [](QPainter& p, const QRectF& r) { drawMode(p, r, true); }}},
        {"pic_mode3", {{32, 32}, [](QPainter& p, const QRectF& r) { drawMode(p, r, false); }}},
    };
    // The tour's pages keep the resources' spelling.
    for (int page = 1; page <= 4; ++page) {
      // Each lambda captures page by value, giving the keys fearture-1 through fearture-4 their
      // own numbers.
      map->emplace("fearture-" + std::to_string(page),
                   Drawing{{400, 260}, [page](QPainter& p, const QRectF& r) {
                             drawTourPage(p, r, page);
                           }});
    }
    return map;
  }();
  return *table;
}

const Drawing& drawingOf(std::string_view name) {
  // A static, so the reference handed back for an unknown name stays valid.
  static const Drawing placeholder{{16, 16}, drawPlaceholder};
  const auto& table = drawings();
  const auto found = table.find(name);
  return found != table.end() ? found->second : placeholder;
}

// Draws in the drawing's own points, scaled to `target`.
void drawScaled(QPainter& painter, const Drawing& drawing, const QRectF& target) {
  // save and restore leave the caller's transform and render hints as they were.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(target.topLeft());
  // Maps points to the target: a 20-point drawing drawn into a 30×30 target is scaled by 1.5.
  painter.scale(target.width() / drawing.points.width(),
                target.height() / drawing.points.height());
  drawing.draw(painter, QRectF(QPointF(0, 0), drawing.points));
  painter.restore();
}

QPixmap render(const Drawing& drawing) {
  const QSize pixels = (drawing.points * kScale).toSize();
  QPixmap pixmap(pixels);
  // A new QPixmap's contents are undefined, so it is cleared first to keep the corners around the
  // shapes transparent.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawScaled(painter, drawing, QRectF(QPointF(0, 0), drawing.points * kScale));
  painter.end();
  // With ratio 2 a 240-pixel pixmap draws as 120 points, the drawing's own size.
  pixmap.setDevicePixelRatio(kScale);
  return pixmap;
}

}  // namespace

// Only names in the table count; a name that falls back to the placeholder gives false.
bool hasAppImage(std::string_view name) { return drawings().find(name) != drawings().end(); }

QPixmap appImage(std::string_view name) {
  // Keyed by the requested name, so every unknown name gets its own cached copy of the
  // placeholder.
  static auto* const cache = new std::map<std::string, QPixmap, std::less<>>;
  if (auto it = cache->find(name); it != cache->end()) return it->second;
  const QPixmap pixmap = render(drawingOf(name));
  cache->emplace(std::string(name), pixmap);
  return pixmap;
}

void drawAppImage(QPainter& painter, std::string_view name, const QRectF& target) {
  // An empty target has nothing to paint into, and a zero width or height would give a zero scale.
  if (target.isEmpty()) return;
  drawScaled(painter, drawingOf(name), target);
}

// The icon is built from the 2× pixmap, so it shares that pixmap's cache entry.
QIcon appIcon(std::string_view name) { return QIcon(appImage(name)); }

}  // namespace vandrel::app
