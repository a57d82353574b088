/*
 * Wraps libatspi accessibles in Element handles that each own one GObject reference and ask the
 * application again on every read. A failed bus call is dropped by ErrorSink and reads as an empty
 * string, Role::Any, false, a zero box or -1. Accessibility::connect initialises libatspi once and
 * sets its reply timeout. pump dispatches whatever the bus has delivered, including the focus
 * events FocusWatch records. Lookups start from the desktop's applications and walk a subtree
 * depth first through collect. waitFor repeats such a lookup through waitUntil, pumping between
 * tries, until it yields a non-null Element.
 */
#include "tests/user/accessibility.h"

#include <atspi/atspi.h>

#include <thread>

#include "tests/user/desktop.h"

namespace vandrel::user_testing {
namespace {

// Errors of the bus (an element that went away meanwhile) read as "nothing".
struct ErrorSink {
  // Receives whatever error the call reports and frees it when the sink goes out of scope. One
  // sink serves one call, because GLib wants the error slot empty before each call.
  GError* error = nullptr;
  ~ErrorSink() {
    if (error != nullptr) g_error_free(error);
  }
  // Lets `&sink` be passed straight to libatspi as the GError** out-parameter.
  GError** operator&() { return &error; }
};

// Takes ownership of a g_malloc'd string, copies it and frees it; null becomes "".
std::string takeText(gchar* text) {
  if (text == nullptr) return {};
  std::string value = text;
  g_free(text);
  return value;
}

// Folds several AT-SPI roles into one (alert and dialog into Alert, text and entry into Text, menu
// and popup menu into Menu). Any unlisted role becomes Role::Any, so such an element only matches
// queries that leave the role open.
Role roleOf(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_APPLICATION: return Role::Application;
    case ATSPI_ROLE_FRAME: return Role::Frame;
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_DIALOG: return Role::Alert;
    case ATSPI_ROLE_PUSH_BUTTON: return Role::Button;
    case ATSPI_ROLE_CHECK_BOX: return Role::CheckBox;
    case ATSPI_ROLE_LABEL: return Role::Label;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: return Role::Text;
    case ATSPI_ROLE_PASSWORD_TEXT: return Role::PasswordText;
    case ATSPI_ROLE_MENU_ITEM: return Role::MenuItem;
    case ATSPI_ROLE_CHECK_MENU_ITEM: return Role::CheckMenuItem;
    case ATSPI_ROLE_FILLER: return Role::Filler;
    case ATSPI_ROLE_LIST: return Role::List;
    case ATSPI_ROLE_LIST_ITEM: return Role::ListItem;
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return Role::Menu;
    default: return Role::Any;
  }
}

// Fetches a fresh state set on each call and releases it; a null set reads as not having the
// state.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  if (set == nullptr) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

// The role test is skipped for Role::Any, and the name test is skipped when no name is given; a
// given name must match exactly.
bool matches(const Element& element, const Query& query) {
  if (query.role != Role::Any && element.role() != query.role) return false;
  if (query.name && element.name() != *query.name) return false;
  return true;
}

void collect(const Element& element, const Query& query, std::vector<Element>& found, int depth) {
  // Elements below depth 40 are never visited, which bounds the recursion. The showing test skips
  // depth 0, so the root itself can match even when it is not showing.
  if (depth > 40) return;
  // A hidden branch hides everything in it.
  if (query.showingOnly && depth > 0 && !element.showing()) return;
  if (matches(element, query)) found.push_back(element);
  // children() asks the bus again here, so each level costs one round trip per child.
  for (const Element& child : element.children()) collect(child, query, found, depth + 1);
}

}  // namespace

// ---- Element -----------------------------------------------------------------------

Element::Element(AtspiAccessible* accessible) : accessible_(accessible) {
  // Every read goes to the application, so what is read is what shows now.
  if (accessible_ != nullptr) atspi_accessible_set_cache_mask(accessible_, ATSPI_CACHE_NONE);
}

// The copy takes its own reference, so each Element releases exactly the one it holds.
Element::Element(const Element& other) : accessible_(other.accessible_) {
  if (accessible_ != nullptr) g_object_ref(accessible_);
}

// The new object is referenced before the old one is released, which keeps it alive when both
// handles point at the same accessible.
Element& Element::operator=(const Element& other) {
  if (this == &other) return *this;
  if (other.accessible_ != nullptr) g_object_ref(other.accessible_);
  if (accessible_ != nullptr) g_object_unref(accessible_);
  accessible_ = other.accessible_;
  return *this;
}

Element::~Element() {
  if (accessible_ != nullptr) g_object_unref(accessible_);
}

std::string Element::name() const {
  if (accessible_ == nullptr) return {};
  ErrorSink error;
  return takeText(atspi_accessible_get_name(accessible_, &error));
}

std::string Element::description() const {
  if (accessible_ == nullptr) return {};
  ErrorSink error;
  return takeText(atspi_accessible_get_description(accessible_, &error));
}

Role Element::role() const {
  if (accessible_ == nullptr) return Role::Any;
  ErrorSink error;
  return roleOf(atspi_accessible_get_role(accessible_, &error));
}

// The raw AT-SPI role name; it still tells apart roles that roleOf maps to Role::Any.
std::string Element::roleName() const {
  if (accessible_ == nullptr) return {};
  ErrorSink error;
  return takeText(atspi_accessible_get_role_name(accessible_, &error));
}

bool Element::showing() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_SHOWING);
}

bool Element::checked() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_CHECKED);
}

bool Element::enabled() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_ENABLED);
}

bool Element::focusable() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_FOCUSABLE);
}

bool Element::focused() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_FOCUSED);
}

bool Element::selected() const {
  return accessible_ != nullptr && hasState(accessible_, ATSPI_STATE_SELECTED);
}

// Screen coordinates; all zeros when there is no component interface or the query returns nothing.
std::array<int, 4> Element::extents() const {
  std::array<int, 4> box{0, 0, 0, 0};
  if (accessible_ == nullptr) return box;
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
  if (component == nullptr) return box;
  ErrorSink error;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  if (rect != nullptr) {
    box = {rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
  }
  g_object_unref(component);
  return box;
}

// A count of zero or less gives an empty list. Children that fail to arrive are skipped, so a
// position in the list can differ from the index on the bus.
std::vector<Element> Element::children() const {
  std::vector<Element> list;
  if (accessible_ == nullptr) return list;
  ErrorSink error;
  const gint count = atspi_accessible_get_child_count(accessible_, &error);
  for (gint i = 0; i < count; ++i) {
    ErrorSink childError;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, &childError);
    // The Element takes over the reference the child call returned.
    if (child != nullptr) list.emplace_back(child);
  }
  return list;
}

// The parent is wrapped as returned, so a missing parent gives a falsy Element.
Element Element::parent() const {
  if (accessible_ == nullptr) return {};
  ErrorSink error;
  return Element(atspi_accessible_get_parent(accessible_, &error));
}

pid_t Element::processId() const {
  if (accessible_ == nullptr) return -1;
  ErrorSink error;
  return static_cast<pid_t>(atspi_accessible_get_process_id(accessible_, &error));
}

// Example: actions ["Show menu", "Press"] run index 1; ["Show menu"] alone runs index 0; no
// actions leave chosen at -1 and return false. Names compare case-sensitively, hence both "Press"
// and "press".
bool Element::activate() const {
  if (accessible_ == nullptr) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(accessible_);
  if (action == nullptr) return false;
  ErrorSink countError;
  const gint count = atspi_action_get_n_actions(action, &countError);
  gint chosen = count > 0 ? 0 : -1;
  for (gint i = 0; i < count; ++i) {
    ErrorSink nameError;
    const std::string name = takeText(atspi_action_get_action_name(action, i, &nameError));
    if (name == "Press" || name == "Toggle" || name == "press" || name == "click") {
      chosen = i;
      break;
    }
  }
  bool done = false;
  if (chosen >= 0) {
    ErrorSink error;
    done = atspi_action_do_action(action, chosen, &error);
  }
  g_object_unref(action);
  return done;
}

// Replaces the whole contents; returns false for elements without an editable-text interface.
bool Element::setText(const std::string& text) const {
  if (accessible_ == nullptr) return false;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(accessible_);
  if (editable == nullptr) return false;
  ErrorSink error;
  const bool done = atspi_editable_text_set_text_contents(editable, text.c_str(), &error);
  g_object_unref(editable);
  return done;
}

bool Element::grabFocus() const {
  if (accessible_ == nullptr) return false;
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
  if (component == nullptr) return false;
  ErrorSink error;
  const bool done = atspi_component_grab_focus(component, &error);
  g_object_unref(component);
  return done;
}

// ---- FocusWatch ------------------------------------------------------------------

struct FocusWatch::State {
  // Registered for focus state changes as long as the watch lives.
  AtspiEventListener* listener = nullptr;
  // Every element that gained focus, in arrival order; entries are only appended.
  std::vector<Element> focused;

  // Runs only while the main context is dispatched, that is inside pump. A detail1 of 0 means the
  // focus was lost, and those events are ignored. The source gets its own reference before the
  // event is freed.
  static void heard(AtspiEvent* event, void* data) {
    auto* state = static_cast<State*>(data);
    if (event->detail1 != 0 && event->source != nullptr) {
      state->focused.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }
};

// State lives on the heap, so the pointer given as listener data stays valid until the destructor,
// and the class cannot be copied.
FocusWatch::FocusWatch() : state_(std::make_unique<State>()) {
  state_->listener = atspi_event_listener_new(&State::heard, state_.get(), nullptr);
  ErrorSink error;
  atspi_event_listener_register(state_->listener, "object:state-changed:focused", &error);
}

// Deregistered before the listener is released, so the callback cannot run against freed state.
FocusWatch::~FocusWatch() {
  ErrorSink error;
  atspi_event_listener_deregister(state_->listener, "object:state-changed:focused", &error);
  g_object_unref(state_->listener);
}

// Pumps first so that pending focus events are recorded, then scans newest to oldest. Each
// candidate's process id is asked of the bus, and a null Element is returned when none belongs to
// pid.
Element FocusWatch::latest(pid_t pid) {
  Accessibility::pump();
  for (auto element = state_->focused.rbegin(); element != state_->focused.rend(); ++element) {
    if (element->processId() == pid) return *element;
  }
  return {};
}

// ---- Accessibility ---------------------------------------------------------------

namespace {
// In milliseconds; applied as the reply timeout in connect.
constexpr int kAnswerLimitMs = 15000;
}  // namespace

::testing::AssertionResult Accessibility::connect() {
  // A function-local static, so the initialisation runs once; later calls reuse its result, even a
  // failure.
  static const int result = [] {
    const int connected = atspi_init();
    // Once an application has been on the bus for 15 s, the client library
    // gives up on any question it has not answered within 0.8 s, and says
    // nothing: the question reads as no children, no name, no state. An
    // application that a loaded machine (or an instrumented build) slows
    // down then reads as an empty tray menu. Its answers are waited for as
    // long as the suite waits for anything.
    atspi_set_timeout(kAnswerLimitMs, kAnswerLimitMs);
    return connected;
  }();
  // 0: connected now; 1: connected before.
  if (result == 0 || result == 1) return ::testing::AssertionSuccess();
  // Any other value from atspi_init fails every call for the rest of the process.
  return ::testing::AssertionFailure() << "no accessibility bus (atspi_init: " << result << ")";
}

// Dispatches without blocking until no source is ready, then returns.
void Accessibility::pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Returns the first desktop child whose process id is pid; the returned Element takes the desktop
// reference.
Element Accessibility::application(pid_t pid) {
  pump();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return {};
  const Element root(desktop);
  for (const Element& app : root.children()) {
    if (app.processId() == pid) return app;
  }
  return {};
}

std::vector<Element> Accessibility::applications() {
  pump();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return {};
  return Element(desktop).children();
}

// A null root yields an empty list.
std::vector<Element> Accessibility::findAll(const Element& root, const Query& query) {
  std::vector<Element> found;
  if (root) collect(root, query, found, 0);
  return found;
}

// The whole subtree is still collected; the first element in depth-first order wins, so the root
// comes first when it matches.
Element Accessibility::find(const Element& root, const Query& query) {
  std::vector<Element> found = findAll(root, query);
  return found.empty() ? Element() : found.front();
}

::testing::AssertionResult Accessibility::waitFor(const std::function<Element()>& find,
                                                  Element& found,
                                                  std::chrono::milliseconds timeout,
                                                  const std::string& what) {
  // found is overwritten on every try, so on timeout it holds the last, null, result.
  return waitUntil(
      [&] {
        found = find();
        return static_cast<bool>(found);
      },
      timeout, what, [] { pump(); });
}

}  // namespace vandrel::user_testing
