/*
 * Plays the desktop shell's tray on the session bus by serving the status-notifier watcher
 * interface over a private GDBus connection, then reading and clicking the menus that registered
 * items export. `start` creates the connection and exports the watcher with a fresh main context
 * pushed as the thread default, so their incoming calls are dispatched there. It then starts a
 * thread that iterates that context, and only after that requests the watcher's well-known name.
 * The serving thread appends to `items_` and the test thread reads it, both under `mutex_`.
 * `readMenu` and `click` first look up the item's menu path and then call it synchronously from
 * the test thread.
 */
#include "tests/user/status_notifier_host.h"

#include <gio/gio.h>

namespace vandrel::user_testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Bounds every synchronous call made here and the click's asynchronous call; a call that runs out
// fails as if the peer gave no answer.
constexpr int kCallTimeoutMilliseconds = 5000;

// The watcher's only interface, registered from `interfaces[0]`: its methods reach `call`, its
// properties reach `property`, and no property can be written.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Holds a GError out-parameter and frees it at scope end; `text` never yields an empty message, so
// a failure string always says something.
struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "no error"; }
};

}  // namespace

// The watcher's side of the bus: the calls and property reads items send.
struct StatusNotifierHostCalls {
  // Runs on the serving thread. Every method gets an empty reply, including
  // RegisterStatusNotifierHost, but only RegisterStatusNotifierItem records anything; an item that
  // registers twice is listed twice.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names its bus name, or only its path on the sender's.
      const std::lock_guard<std::mutex> lock(host->mutex_);
      // A path such as "/StatusNotifierItem" sent from ":1.42" records ":1.42", and a null service
      // also falls back to the sender; a bus name such as "org.x.Item" is recorded as given.
      host->items_.emplace_back(service != nullptr && service[0] != '/' ? service : sender);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The host flag is always true and the version always 0; any other name, which can only be
  // RegisteredStatusNotifierItems, gets a copy of the item list taken under the lock.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string& item : host->items()) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }
};

namespace {

// Makes a context the calling thread's default while it lives: what is
// set up meanwhile (the connection, the exported watcher) sends its calls
// there.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  // The pop has to happen on the thread that pushed; `start` ends this scope before the serving
  // thread exists, so the test thread's default is restored.
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace

std::unique_ptr<StatusNotifierHost> StatusNotifierHost::start(const std::string& busAddress,
                                                              std::string* failure) {
  // On each early return below, the unique_ptr deletes the host, and the destructor copes with
  // whatever was set up so far: a null bus, an id of 0, or no thread.
  std::unique_ptr<StatusNotifierHost> host(new StatusNotifierHost);
  host->context_ = g_main_context_new();
  {
    const ThreadDefault serveThere(host->context_);
    ErrorText error;
    // As a message-bus connection it registers with the bus and gets a unique name, which items
    // see as the watcher's sender.
    host->bus_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    // The comma expression sets the failure text and returns null.
    if (host->bus_ == nullptr) return *failure = "no session bus: " + error.text(), nullptr;

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error.error);
    if (node == nullptr) return *failure = "bad watcher description: " + error.text(), nullptr;
    // Shared by every host; the user data `host.get()` tells the callbacks which host a call
    // belongs to.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierHostCalls::call,
                                                &StatusNotifierHostCalls::property, nullptr, {}};
    host->objectId_ = g_dbus_connection_register_object(host->bus_, kWatcherPath,
                                                        node->interfaces[0], &vtable, host.get(),
                                                        nullptr, &error.error);
    g_dbus_node_info_unref(node);
    if (host->objectId_ == 0) {
      return *failure = "cannot serve the watcher: " + error.text(), nullptr;
    }
  }
  // The iteration blocks until something dispatches and rechecks `stopping_` only after that,
  // which is why the destructor has to wake the context.
  host->thread_ = std::thread([host = host.get()] {
    while (!host->stopping_.load()) g_main_context_iteration(host->context_, TRUE);
  });

  // Owned before the application starts, which looks for it once.
  ErrorText error;
  // With "do not queue", a name that is already owned is answered 3, not 1, and the check below
  // fails the start instead of waiting for the name.
  GVariant* reply = g_dbus_connection_call_sync(
      host->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr,
      &error.error);
  if (reply == nullptr) return *failure = "cannot own the watcher's name: " + error.text(), nullptr;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* primary owner */) {
    return *failure = "the watcher's name is taken", nullptr;
  }
  return host;
}

// Unregistering the object and closing the connection come first, so that no new calls arrive. The
// thread is stopped next, and the bus and context are released only after the join, because the
// thread still iterates `context_` until then. Closing the connection is what gives the name up.
StatusNotifierHost::~StatusNotifierHost() {
  if (bus_ != nullptr) {
    if (objectId_ != 0) g_dbus_connection_unregister_object(bus_, objectId_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  }
  if (thread_.joinable()) {
    stopping_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
  }
  // What the connection still queued on the context is let go with it.
  if (bus_ != nullptr) g_object_unref(bus_);
  g_main_context_unref(context_);
}

// Returns a copy so the caller can iterate it while the serving thread keeps appending.
std::vector<std::string> StatusNotifierHost::items() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return items_;
}

// Reads the item's Menu property at the fixed item path on the item's bus name. An empty result,
// whether from a failed call or a value that is not an object path, tells callers the item has no
// menu; the error text is dropped.
std::string StatusNotifierHost::menuPath(const std::string& item) {
  ErrorText error;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kItemInterface, "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &error.error);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

::testing::AssertionResult StatusNotifierHost::readMenu(const std::string& item,
                                                        std::vector<MenuEntry>& entries) {
  // Cleared first, so every failure leaves `entries` empty.
  entries.clear();
  const std::string path = menuPath(item);
  if (path.empty()) return ::testing::AssertionFailure() << item << " exports no menu";
  ErrorText error;
  // Parent 0 is the root, depth -1 asks for every level, and the empty name list asks for all
  // properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.c_str(), path.c_str(), kMenuInterface, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr,
      &error.error);
  if (reply == nullptr) {
    return ::testing::AssertionFailure() << "the menu's layout: " << error.text();
  }
  guint32 revision = 0;
  gint32 rootId = 0;
  GVariant* rootProperties = nullptr;
  GVariantIter* children = nullptr;
  // `@a{sv}` keeps the root's properties as a referenced GVariant and `av` hands the children over
  // as an iterator; each of these is freed at the end.
  g_variant_get(reply, "(u(i@a{sv}av))", &revision, &rootId, &rootProperties, &children);
  GVariant* boxed = nullptr;
  // Only the root's direct children become entries, in their order; submenus under them are read
  // but not recorded.
  while (g_variant_iter_next(children, "v", &boxed)) {
    MenuEntry entry;
    GVariant* properties = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(boxed, "(i@a{sv}av)", &entry.id, &properties, &grandchildren);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    // A property the entry lacks keeps its default: enabled stays true, label and type stay empty.
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    entries.push_back(entry);
    g_variant_iter_free(grandchildren);
    g_variant_unref(properties);
    g_variant_unref(boxed);
  }
  g_variant_iter_free(children);
  g_variant_unref(rootProperties);
  g_variant_unref(reply);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StatusNotifierHost::click(const std::string& item, int id) {
  const std::string path = menuPath(item);
  if (path.empty()) return ::testing::AssertionFailure() << item << " exports no menu";
  ErrorText error;
  // The application may end from the click before it answers: an answer is
  // not waited for.
  g_dbus_connection_call(bus_, item.c_str(), path.c_str(), kMenuInterface, "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr,
                         nullptr, nullptr);
  // Flushing makes sure the event has been written to the bus before the test moves on. The only
  // error reported is a failed flush, never the application's answer.
  g_dbus_connection_flush_sync(bus_, nullptr, &error.error);
  if (error.error != nullptr) return ::testing::AssertionFailure() << "the click: " << error.text();
  return ::testing::AssertionSuccess();
}

}  // namespace vandrel::user_testing
