#pragma once

// A tray of the kind that draws the application's menu itself, as desktop
// shells do: the status-notifier watcher on the session bus with a host
// registered. An application that finds it shows its tray icon as a
// status-notifier item and exports the icon's menu over the bus; this
// reads that menu and picks from it the way the desktop does when the user
// opens it. Its calls are answered on a thread of its own, whatever the
// test's thread is doing: an application that asks the watcher something
// while the test waits for its answer over the accessibility bus would
// otherwise wait on the test, and the test on it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace vandrel::user_testing {

class StatusNotifierHost {
 public:
  // One entry of an exported menu, top to bottom; a separator has the type
  // "separator" and no label.
  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
  };

  // Owns the watcher's name on the session bus at `busAddress`.
  static std::unique_ptr<StatusNotifierHost> start(const std::string& busAddress,
                                                   std::string* failure);
  // Gives the name up.
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The bus names of the items registered so far.
  std::vector<std::string> items() const;

  // The menu that `item` exports, read from the bus now.
  ::testing::AssertionResult readMenu(const std::string& item, std::vector<MenuEntry>& entries);
  // Picks the entry `id` of `item`'s menu.
  ::testing::AssertionResult click(const std::string& item, int id);

 private:
  StatusNotifierHost() = default;
  std::string menuPath(const std::string& item);

  // The watcher's calls come on this context, which the thread runs.
  GMainContext* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  unsigned objectId_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> items_;  // guarded by mutex_

  friend struct StatusNotifierHostCalls;
};

}  // namespace vandrel::user_testing
