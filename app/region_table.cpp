#include "app/region_table.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/line_cell.h"
#include "connection/alert_helpers.h"
#include "connection/lines_manager.h"
#include "connection/qv_connection_manager.h"
#include "core/log_util.h"
#include "core/misc_info.h"
#include "core/qv_connect_log.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

namespace vandrel::app {

using connection::qv_ConnectStatus;

namespace {

bool isSmartLocation(const core::RegionsItem& region) {
  return region.name && *region.name == connection::kSmartLocationName;
}

// A region without name and region has a time-based identifier: it is
// never the same as another one, even when the clock has not moved.
bool hasStableIdentifier(const core::RegionsItem& region) {
  return region.name.has_value() || region.region.has_value();
}

}  // namespace

// ---- ClearColorScroller --------------------------------------------------------

ClearColorScroller::ClearColorScroller(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ClearColorScroller::setColor(const QColor& color) {
  color_ = color;
  update();
}

void ClearColorScroller::paintEvent(QPaintEvent*) {
  // No track: only the knob, inset by 3 across, with corners of radius 3.
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect knob =
      style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
  if (knob.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(knob).adjusted(3.0, 0.0, -3.0, 0.0), 3.0, 3.0);
  painter.fillPath(path, color_);
}

// ---- RegionTable ---------------------------------------------------------------

RegionTable::RegionTable(Dependencies deps, Host& host, QWidget* parent)
    : QScrollArea(parent), deps_(deps), host_(host), rows_(new QWidget) {
  setObjectName("tableView");
  setAccessibleName(QStringLiteral("Regions"));
  // The rows take the keyboard, never the scroll area around them.
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  // The rows' area is as tall as every row together and as wide as the
  // view; the rows sit in it where their index puts them.
  setWidgetResizable(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBar(new ClearColorScroller(this));
  rows_->setObjectName("regionRows");
  setWidget(rows_);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layOutRows(false); });
}

RegionTable::~RegionTable() = default;

std::string RegionTable::identifierOf(const core::RegionsItem& region) const {
  return region.identifier(deps_.clock);
}

std::int64_t RegionTable::nowMilliseconds() const {
  return static_cast<std::int64_t>(std::llround(deps_.clock.secondsSince1970() * 1000.0));
}

LineCell* RegionTable::cellAt(int row) const {
  const auto found = built_.find(row);
  return found == built_.end() ? nullptr : found->second;
}

int RegionTable::rowOf(const QObject* cell) const {
  for (const auto& [row, built] : built_) {
    if (built == cell) return row;
  }
  return -1;
}

void RegionTable::reloadRegions() {
  regionModels_.clear();
  regionModels_.push_back(connection::defaultRegion());

  std::optional<int> position;
  const std::optional<core::RegionsModel> model = deps_.lines.model();
  if (model && (model->regions || model->regionLines)) {
    const std::vector<core::RegionsItem>& list = model->regions ? *model->regions
                                                                : *model->regionLines;
    const core::RegionsItem current = deps_.lines.currentRegion();
    if (hasStableIdentifier(current)) {
      const std::string currentId = identifierOf(current);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (hasStableIdentifier(list[i]) && identifierOf(list[i]) == currentId) {
          position = static_cast<int>(i);
          break;
        }
      }
    }
    if (!position) deps_.lines.selectRegion(connection::defaultRegion());
    regionModels_.insert(regionModels_.end(), list.begin(), list.end());
  }

  reloadData();
  scrollToRowLater(position ? *position + 1 : 0);
  host_.showCurrentRegion();
}

void RegionTable::scrollToRowLater(int row) {
  QPointer<RegionTable> table(this);
  deps_.scheduler.schedule(std::chrono::milliseconds(kScrollDelayMilliseconds),
                           platform::mainQueue(), [table, row] {
                             if (!table || row >= table->numberOfRows()) return;
                             table->ensureVisible(0, row * LineCell::kHeight + LineCell::kHeight / 2,
                                                  0, LineCell::kHeight / 2);
                           });
}

void RegionTable::reloadData() {
  const int focused = focusedRow();
  tabStop_ = focused >= 0 && focused < numberOfRows() ? focused : selectedRow();
  layOutRows(true);
}

bool RegionTable::viewportEvent(QEvent* event) {
  // The view's size decides which rows show and how wide they are (the
  // scroll bar coming or going changes it too).
  if (event->type() == QEvent::Resize) layOutRows(false);
  return QScrollArea::viewportEvent(event);
}

void RegionTable::layOutRows(bool anew) {
  // Sizing the rows' area moves the scroll bar, which lays the rows out:
  // that call waits for this one, then runs.
  if (layingOut_) {
    layOutAgain_ = true;
    return;
  }
  layingOut_ = true;
  const int rows = numberOfRows();
  rows_->resize(viewport()->width(), std::max(rows * LineCell::kHeight, viewport()->height()));
  do {
    layOutAgain_ = false;
    buildRows(anew);
    anew = false;
  } while (layOutAgain_);
  layingOut_ = false;
}

void RegionTable::buildRows(bool anew) {
  const int rows = numberOfRows();
  const int width = viewport()->width();
  const int top = verticalScrollBar()->value();
  const int first = std::max(0, top / LineCell::kHeight - kSpareRows);
  const int last =
      std::min(rows - 1, (top + viewport()->height()) / LineCell::kHeight + kSpareRows);
  const int focused = focusedRow();
  const auto wanted = [&](int row) {
    return row < rows && ((row >= first && row <= last) || row == tabStop_ || row == focused);
  };

  std::vector<LineCell*> old;
  for (auto it = built_.begin(); it != built_.end();) {
    if (anew || !wanted(it->first)) {
      old.push_back(it->second);
      it = built_.erase(it);
    } else {
      ++it;
    }
  }
  const auto place = [&](int row, LineCell* cell) {
    cell->setGeometry(0, row * LineCell::kHeight, width, LineCell::kHeight);
  };
  for (const auto& [row, cell] : built_) place(row, cell);
  std::vector<int> missing{tabStop_, focused};
  for (int row = first; row <= last; ++row) missing.push_back(row);
  for (int row : missing) {
    if (row < 0 || !wanted(row) || built_.count(row) != 0) continue;
    LineCell* cell = makeRowView(row);
    place(row, cell);
    cell->setFocusPolicy(row == tabStop_ ? Qt::TabFocus : Qt::NoFocus);
    // At once, not when the area gets round to it: a row takes the focus
    // only once it shows.
    cell->show();
    built_.emplace(row, cell);
  }
  cells_.clear();
  for (const auto& [row, cell] : built_) cells_.push_back(cell);
  // The keyboard stays on its row, straight from the old view to the new
  // one, before the old one goes: hidden while it held the focus, it would
  // hand the focus to another control first.
  if (anew && focused >= 0) {
    if (LineCell* cell = cellAt(focused)) cell->setFocus(Qt::OtherFocusReason);
  }
  for (LineCell* cell : old) dropRow(cell);
}

void RegionTable::dropRow(LineCell* cell) {
  // A row may be reloaded from its own press: it goes once that returns.
  cell->hide();
  cell->setOnPress({});
  cell->removeEventFilter(this);
  cell->deleteLater();
}

int RegionTable::focusedRow() const {
  for (const auto& [row, cell] : built_) {
    if (cell->hasFocus()) return row;
  }
  return -1;
}

int RegionTable::selectedRow() const {
  const core::RegionsItem current = deps_.lines.currentRegion();
  const bool autoSelect = deps_.lines.isAutoSelect();
  for (std::size_t row = 0; row < regionModels_.size(); ++row) {
    if (isSelectedRegion(regionModels_[row], current, autoSelect)) return static_cast<int>(row);
  }
  return 0;
}

void RegionTable::setTabStop(int row) {
  tabStop_ = row;
  for (const auto& [built, cell] : built_) {
    cell->setFocusPolicy(built == row ? Qt::TabFocus : Qt::NoFocus);
  }
}

void RegionTable::moveFocusTo(int row) {
  if (numberOfRows() == 0) return;
  row = std::clamp(row, 0, numberOfRows() - 1);
  setTabStop(row);
  // In view first: scrolling there builds the row.
  ensureVisible(0, row * LineCell::kHeight + LineCell::kHeight / 2, 0, LineCell::kHeight / 2);
  layOutRows(false);
  if (LineCell* cell = cellAt(row)) cell->setFocus(Qt::OtherFocusReason);
}

bool RegionTable::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int row = rowOf(watched);
    if (row >= 0) return handleKey(row, *static_cast<QKeyEvent*>(event));
  }
  return QScrollArea::eventFilter(watched, event);
}

bool RegionTable::handleKey(int row, const QKeyEvent& key) {
  const int page = std::max(1, viewport()->height() / LineCell::kHeight - 1);
  switch (key.key()) {
    case Qt::Key_Up: moveFocusTo(row - 1); return true;
    case Qt::Key_Down: moveFocusTo(row + 1); return true;
    case Qt::Key_PageUp: moveFocusTo(row - page); return true;
    case Qt::Key_PageDown: moveFocusTo(row + page); return true;
    case Qt::Key_Home: moveFocusTo(0); return true;
    case Qt::Key_End: moveFocusTo(numberOfRows() - 1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // A key held down repeats: it must not read as the second click of
      // a double click, which connects.
      if (!key.isAutoRepeat()) changeLine(row, key.timestamp());
      return true;
    default: return false;
  }
}

bool RegionTable::isSelectedRegion(const core::RegionsItem& region) const {
  return isSelectedRegion(region, deps_.lines.currentRegion(), deps_.lines.isAutoSelect());
}

bool RegionTable::isSelectedRegion(const core::RegionsItem& region,
                                   const core::RegionsItem& current, bool autoSelect) const {
  if (autoSelect) return isSmartLocation(region);
  return hasStableIdentifier(region) && hasStableIdentifier(current) &&
         identifierOf(region) == identifierOf(current);
}

LineCell* RegionTable::makeRowView(int row) {
  const core::RegionsItem& region = regionModels_[static_cast<std::size_t>(row)];
  auto* cell = new LineCell(deps_.flags, deps_.clock, rows_);
  cell->currentLocation = host_.currentLocation();
  cell->model = region;

  LineCell::Facts facts;
  const std::optional<core::MiscInfoModel> account = deps_.session.model();
  facts.expiredAccount = deps_.session.isLogin() && account && account->expired;
  facts.connected = deps_.connection.qv_connectStatus() == qv_ConnectStatus::qv_on;
  facts.isSelectedRegion = isSelectedRegion(region);
  cell->configure(facts);
  cell->setOnPress([this, row](std::optional<std::uint64_t> at) { changeLine(row, at); });
  cell->installEventFilter(this);
  return cell;
}

void RegionTable::changeLine(int row, std::optional<std::uint64_t> eventTime) {
  if (row < 0 || row >= numberOfRows()) return;
  const core::RegionsItem clicked = regionModels_[static_cast<std::size_t>(row)];

  const core::RegionsItem current = deps_.lines.currentRegion();
  if (!hasStableIdentifier(current) || !hasStableIdentifier(clicked) ||
      identifierOf(current) != identifierOf(clicked)) {
    deps_.lines.selectRegion(clicked);
  }
  const bool off = deps_.connection.qv_connectStatus() == qv_ConnectStatus::qv_off;
  if (off) host_.setCurrentLocation(clicked);
  const platform::Result<void> saved = deps_.lines.setIsAutoSelect(isSmartLocation(clicked));
  if (saved.ok()) {
    unsavedChoiceSaid_.reset();
  } else if (unsavedChoiceSaid_ != identifierOf(clicked)) {
    // Once per choice: the clicks of a double click, or a press again of
    // the chosen row, are no new choice.
    unsavedChoiceSaid_ = identifierOf(clicked);
    core::LogUtil::debug("[settings] region choice: " + saved.error().message);
    deps_.alerts.showSettingNotSaved(saved.error().message);
  }
  // Shown once the automatic flag follows the click: read before it, the
  // name would stay "Smart Location" after picking a region from it.
  if (off) host_.showCurrentRegion();
  reloadData();

  const std::int64_t now = nowMilliseconds();
  // Two presses from input events are timed by when they were made: a busy
  // window that handles a quick double click's second press late must still
  // see a double click. (The window system's clock is 32 bits of
  // milliseconds: the difference is taken modulo its wrap.) A press without
  // an event (an assistive tool's) is timed by the clock; one set back (a
  // negative difference) counts as a double click too.
  const bool quick =
      eventTime && lastClickEventTime_
          ? static_cast<std::uint32_t>(*eventTime - *lastClickEventTime_) <
                static_cast<std::uint32_t>(kDoubleClickMilliseconds)
          : now - lastClickTime_ < kDoubleClickMilliseconds;
  const bool doubleClick = lastClickRegion_ && hasStableIdentifier(*lastClickRegion_) &&
                           hasStableIdentifier(clicked) &&
                           identifierOf(*lastClickRegion_) == identifierOf(clicked) && quick;
  if (doubleClick) onDoubleClick(clicked);
  lastClickRegion_ = clicked;
  lastClickTime_ = now;
  lastClickEventTime_ = eventTime;
}

void RegionTable::onDoubleClick(const core::RegionsItem& clicked) {
  const std::string clickedId = identifierOf(clicked);
  core::LogUtil::logLine(4, "[DEBUG]: double click: Optional(\"" + clickedId + "\")");
  switch (deps_.connection.qv_connectStatus()) {
    case qv_ConnectStatus::qv_off:
      host_.setCurrentLocation(clicked);
      host_.showCurrentRegion();
      deps_.notifications.post(std::string(connection::kWidgetConnectDidClickNotification));
      return;
    case qv_ConnectStatus::qv_on:
      if (hasStableIdentifier(host_.currentLocation()) &&
          identifierOf(host_.currentLocation()) == clickedId) {
        // The connected region itself: the toggle disconnects.
        deps_.notifications.post(std::string(connection::kWidgetConnectDidClickNotification));
        return;
      }
      moveConnectionTo(clicked);
      return;
    case qv_ConnectStatus::qv_connecting:
    case qv_ConnectStatus::qv_disconnecting:
      moveConnectionTo(clicked);
      return;
  }
}

void RegionTable::moveConnectionTo(const core::RegionsItem& clicked) {
  host_.setCurrentLocation(clicked);
  host_.showCurrentRegion();
  // The toggle cancels or disconnects; the finished disconnect connects
  // again, to this region.
  deps_.connection.setShouldConnectAfterDisconnect(true);
  deps_.notifications.post(std::string(connection::kWidgetConnectDidClickNotification));
  deps_.connectLog.mark("changeLine").markError("changeLine").report();
}

}  // namespace vandrel::app
