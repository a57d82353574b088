#include "app/accessible_interfaces.h"

#include <QAccessible>
#include <QAccessibleApplication>
#include <QAccessibleWidget>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <algorithm>

#include "app/line_cell.h"
#include "app/region_table.h"

namespace vandrel::app {
namespace {

RegionTable* tableOf(const QWidget* row) {
  for (QWidget* up = row->parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (auto* table = qobject_cast<RegionTable*>(up)) return table;
  }
  return nullptr;
}

class RegionListAccessible final : public QAccessibleWidget {
 public:
  explicit RegionListAccessible(RegionTable* table) : QAccessibleWidget(table, QAccessible::List) {}

  int childCount() const override { return static_cast<int>(rows().size()); }

  QAccessibleInterface* child(int index) const override {
    const auto& list = rows();
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(list[static_cast<std::size_t>(index)]);
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child == nullptr) return -1;
    const auto& list = rows();
    const auto found = std::find(list.begin(), list.end(), child->object());
    return found == list.end() ? -1 : static_cast<int>(found - list.begin());
  }

 private:
  const std::vector<LineCell*>& rows() const {
    return static_cast<RegionTable*>(widget())->rowViews();
  }
};

class RegionRowAccessible final : public QAccessibleWidget {
 public:
  explicit RegionRowAccessible(LineCell* row) : QAccessibleWidget(row, QAccessible::ListItem) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = row()->isSelectedRegion();
    return state;
  }

  // The name says all the row shows: its labels are no items of their own.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

  QAccessibleInterface* parent() const override {
    if (RegionTable* table = tableOf(row())) return QAccessible::queryAccessibleInterface(table);
    return QAccessibleWidget::parent();
  }

  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& name) override {
    if (name == pressAction()) {
      row()->press();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  LineCell* row() const { return static_cast<LineCell*>(widget()); }
};

// The application with its shown parentless popup menus after its windows.
class ApplicationAccessible final : public QAccessibleApplication {
 public:
  int childCount() const override {
    return QAccessibleApplication::childCount() + static_cast<int>(popups().size());
  }

  QAccessibleInterface* child(int index) const override {
    const int windows = QAccessibleApplication::childCount();
    if (index < windows) return QAccessibleApplication::child(index);
    const QList<QMenu*> menus = popups();
    if (index - windows >= menus.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(menus.at(index - windows));
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    const int index = QAccessibleApplication::indexOfChild(child);
    if (index >= 0 || child == nullptr) return index;
    const qsizetype popup = popups().indexOf(qobject_cast<QMenu*>(child->object()));
    return popup < 0 ? -1 : QAccessibleApplication::childCount() + static_cast<int>(popup);
  }

 private:
  static QList<QMenu*> popups() {
    QList<QMenu*> menus;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* menu = qobject_cast<QMenu*>(window);
      if (menu != nullptr && menu->parentWidget() == nullptr && menu->isVisible()) menus << menu;
    }
    return menus;
  }
};

QAccessibleInterface* interfaceFor(const QString& /*className*/, QObject* object) {
  if (object == nullptr) return nullptr;
  if (object == QCoreApplication::instance()) return new ApplicationAccessible;
  if (auto* row = qobject_cast<LineCell*>(object)) return new RegionRowAccessible(row);
  if (auto* table = qobject_cast<RegionTable*>(object)) return new RegionListAccessible(table);
  return nullptr;
}

// The accessibility bus is reached a moment after the application starts,
// and until then the toolkit tells it nothing: a window that took the
// keyboard before would leave a listening screen reader without the focus
// until the user moves it. Once assistive tools are there, the focus is
// told again.
class FocusRetold final : public QAccessible::ActivationObserver {
 public:
  void accessibilityActiveChanged(bool active) override {
    if (!active) return;
    // The bridge sets itself up right after telling its observers.
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
      QWidget* focus = QApplication::focusWidget();
      if (focus == nullptr) return;
      QAccessibleEvent event(focus, QAccessible::Focus);
      QAccessible::updateAccessibility(&event);
    });
  }
};

}  // namespace

void installAccessibleInterfaces() {
  static const bool installed = [] {
    QAccessible::installFactory(interfaceFor);
    // Kept for the whole process, as the toolkit keeps the pointer.
    static auto* const retold = new FocusRetold;
    QAccessible::installActivationObserver(retold);
    return true;
  }();
  (void)installed;
}

}  // namespace vandrel::app
