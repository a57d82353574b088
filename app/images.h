#pragma once

#include <QIcon>
#include <QPixmap>
#include <QRectF>

class QPainter;

#include <string_view>

namespace vandrel::app {

// The application's pictures by name ("widget-on", "widget-off",
// "icon_autoselect", "btn_Connect", ...). There are no image files: each
// one is drawn in code, once, at twice its size in points (crisp on
// high-density screens; the device pixel ratio says so). A name without a
// drawing gives a plain grey placeholder, never a null picture.
//
// GUI thread only (pixmaps are).
QPixmap appImage(std::string_view name);
QIcon appIcon(std::string_view name);

// Whether `name` has a drawing of its own.
bool hasAppImage(std::string_view name);

// Draws the picture `name` straight into `target`, scaled to fill it,
// without a pixmap: for large pictures that show only for a while (the
// tour's pages), which appImage would keep for the rest of the process.
void drawAppImage(QPainter& painter, std::string_view name, const QRectF& target);

}  // namespace vandrel::app
