#pragma once

#include <QColor>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/region_records.h"

class QKeyEvent;

namespace vandrel::core {
class MiscInfo;
class qv_ConnectLog;
}  // namespace vandrel::core
namespace vandrel::platform {
class Clock;
class NotificationCenter;
class Scheduler;
}  // namespace vandrel::platform
namespace vandrel::connection {
class AlertHelpers;
class LinesManager;
class qv_ConnectionManager;
}  // namespace vandrel::connection

namespace vandrel::app {

class FlagImages;
class LineCell;

// The table's scroller: a rounded knob in `color`, no track.
class ClearColorScroller final : public QScrollBar {
 public:
  explicit ClearColorScroller(QWidget* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_ = Qt::black;
};

// The region table of the main window: row 0 is always the automatic
// choice ("Smart Location"), then the catalogue's regions in order. A
// click selects a region; a second click on the same row within 300 ms
// connects to it, disconnects it or moves the connection to it, by the
// connection status. Rows never stay selected themselves: the chosen
// region shows by its tint and tick. A choice that cannot be stored holds
// for this run and is said, once for each region chosen so.
//
// By keyboard the table is one stop of the Tab key, on the chosen row (or
// the row the keyboard left); the arrow keys, Home, End and the page keys
// move between rows, and Return, Enter or Space press the row as a click
// does. To assistive tools it is the list "Regions" of its rows.
//
// Row views exist for the rows in view (and a few on either side), the row
// the Tab key stops at and the row with the keyboard: a list of a thousand
// regions costs the rows a window shows, however long it is. Scrolling
// builds the rows that come into view and lets go of those that leave it;
// a reload builds the rows that exist anew.
//
// Main thread only.
class RegionTable final : public QScrollArea {
  Q_OBJECT

 public:
  // The window around the table: it owns the region shown as current.
  class Host {
   public:
    virtual ~Host() = default;
    virtual const core::RegionsItem& currentLocation() const = 0;
    virtual void setCurrentLocation(core::RegionsItem region) = 0;
    virtual void showCurrentRegion() = 0;
  };

  struct Dependencies {
    connection::LinesManager& lines;
    connection::qv_ConnectionManager& connection;
    core::MiscInfo& session;
    core::qv_ConnectLog& connectLog;
    platform::NotificationCenter& notifications;
    const platform::Clock& clock;
    // Times the scroll after a reload.
    platform::Scheduler& scheduler;
    FlagImages& flags;
    // Says a choice that could not be stored.
    connection::AlertHelpers& alerts;
  };

  static constexpr std::int64_t kDoubleClickMilliseconds = 300;
  static constexpr int kScrollDelayMilliseconds = 200;

  RegionTable(Dependencies deps, Host& host, QWidget* parent = nullptr);
  ~RegionTable() override;

  // Rebuilds the rows from the lines manager's catalogue; makes the
  // default region current when the current one is not in it.
  void reloadRegions();
  // Builds the rows anew from the models (statuses and clicks change
  // them).
  void reloadData();
  // A press on `row` (what a click on a row does); `eventTime` is the input
  // event's, where the press came from one.
  void changeLine(int row, std::optional<std::uint64_t> eventTime = std::nullopt);

  const std::vector<core::RegionsItem>& regionModels() const { return regionModels_; }
  int numberOfRows() const { return static_cast<int>(regionModels_.size()); }
  // The row view of `row` as now built, or null (a row out of view).
  LineCell* cellAt(int row) const;
  // The row views as now built, top to bottom.
  const std::vector<LineCell*>& rowViews() const { return cells_; }

  // Rows built on either side of those in view.
  static constexpr int kSpareRows = 4;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  // Builds the rows that should exist and lets go of the others; with
  // `anew`, every row is built anew.
  void layOutRows(bool anew);
  void buildRows(bool anew);
  void dropRow(LineCell* cell);
  int rowOf(const QObject* cell) const;
  bool isSelectedRegion(const core::RegionsItem& region, const core::RegionsItem& current,
                        bool autoSelect) const;
  // The row the Tab key stops at.
  void setTabStop(int row);
  int focusedRow() const;
  int selectedRow() const;
  void moveFocusTo(int row);
  bool handleKey(int row, const QKeyEvent& key);

  LineCell* makeRowView(int row);
  bool isSelectedRegion(const core::RegionsItem& region) const;
  void onDoubleClick(const core::RegionsItem& clicked);
  void moveConnectionTo(const core::RegionsItem& clicked);
  void scrollToRowLater(int row);
  std::string identifierOf(const core::RegionsItem& region) const;
  std::int64_t nowMilliseconds() const;

  Dependencies deps_;
  Host& host_;
  QWidget* rows_;
  // The rows built, by row; cells_ holds the same top to bottom.
  std::map<int, LineCell*> built_;
  std::vector<LineCell*> cells_;
  // The row the Tab key stops at.
  int tabStop_ = 0;
  bool layingOut_ = false;
  bool layOutAgain_ = false;
  std::vector<core::RegionsItem> regionModels_;
  std::optional<core::RegionsItem> lastClickRegion_;
  // The region whose choice was last said as not stored; none once a
  // choice is stored.
  std::optional<std::string> unsavedChoiceSaid_;
  std::int64_t lastClickTime_ = 0;
  // The last press's input event time, when it came from one.
  std::optional<std::uint64_t> lastClickEventTime_;
};

}  // namespace vandrel::app
