#pragma once

// The application's widgets as a user's assistive tools see them: the
// accessibility bus of the session (AT-SPI), read and pressed through
// libatspi. Nothing is cached: every question goes to the application.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

typedef struct _AtspiAccessible AtspiAccessible;

namespace vandrel::user_testing {

enum class Role {
  Any,
  Application,
  Frame,
  Alert,
  Button,
  CheckBox,
  Label,
  Text,
  PasswordText,
  MenuItem,
  CheckMenuItem,
  Filler,
  List,
  ListItem,
  Menu,
};

// One element of an application's tree; holds its reference.
class Element {
 public:
  Element() = default;
  explicit Element(AtspiAccessible* accessible);  // takes the reference
  Element(const Element& other);
  Element& operator=(const Element& other);
  ~Element();

  explicit operator bool() const { return accessible_ != nullptr; }
  std::string name() const;
  std::string description() const;
  Role role() const;
  std::string roleName() const;
  // Shown on the screen now (mapped, inside its window's visible part).
  bool showing() const;
  bool checked() const;
  bool enabled() const;
  bool focusable() const;
  bool focused() const;
  bool selected() const;
  // x, y, width, height on the screen.
  std::array<int, 4> extents() const;
  std::vector<Element> children() const;
  Element parent() const;
  pid_t processId() const;

  // Runs the element's first action of the given names (press a button,
  // toggle a check box, open a menu item), else its first action.
  bool activate() const;
  bool setText(const std::string& text) const;
  bool grabFocus() const;

 private:
  AtspiAccessible* accessible_ = nullptr;
};

struct Query {
  Role role = Role::Any;
  std::optional<std::string> name;
  bool showingOnly = true;
};

// The elements that gain the keyboard focus, as the bus announces them
// (from the moment the watch is made): what a screen reader follows. The
// tree's "focused" state is no substitute: the toolkit leaves it on a
// list's current item after the list has lost the focus.
class FocusWatch {
 public:
  FocusWatch();
  ~FocusWatch();
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  // The element of process `pid` that gained the focus last, as a screen
  // reader follows it; none before any did.
  Element latest(pid_t pid);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Accessibility {
 public:
  // Connects to the accessibility bus of the session in this process's
  // environment. Once per process.
  static ::testing::AssertionResult connect();

  // Lets the client library handle what the bus sent meanwhile.
  static void pump();

  // The application that process `pid` registered; none when it has not.
  static Element application(pid_t pid);
  // Every application on the bus.
  static std::vector<Element> applications();

  // Depth first, `root` included.
  static std::vector<Element> findAll(const Element& root, const Query& query);
  static Element find(const Element& root, const Query& query);

  // Waits until `find` finds the element, then returns it.
  static ::testing::AssertionResult waitFor(const std::function<Element()>& find, Element& found,
                                            std::chrono::milliseconds timeout,
                                            const std::string& what);
};

}  // namespace vandrel::user_testing
