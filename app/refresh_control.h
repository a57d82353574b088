#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QPointF>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace vandrel::app {

// The main window's small refresh button: an icon that keeps turning a
// quarter turn every 0.2 s while a refresh runs. Presses go to `onClick`
// with the point of release (a press by Space, Return or assistive tools
// counts as one on the middle); the window decides whether they count.
//
// Main thread only.
class RefreshControl final : public QAbstractButton {
 public:
  static constexpr int kSize = 30;

  explicit RefreshControl(QWidget* parent = nullptr);

  void setOnClick(std::function<void(QPointF)> onClick) { onClick_ = std::move(onClick); }

  // Starts turning from the upright position (anew when it already
  // turns); stop() puts the icon upright again.
  void spin();
  void stop();
  bool isSpinning() const;
  // Degrees, counter-clockwise.
  double angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPixmap icon_;
  QVariantAnimation* spin_;
  double angle_ = 0;
  // Where the pointer let go, while its release is being handled.
  std::optional<QPointF> releasedAt_;
  std::function<void(QPointF)> onClick_;
};

}  // namespace vandrel::app
