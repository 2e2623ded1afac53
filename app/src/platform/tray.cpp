/*
 * Exports a tray icon on the session bus as a StatusNotifierItem object plus a dbusmenu object,
 * and registers its bus name with the watcher each time the watcher's name gains an owner.
 * create_tray checks the icon's size before building DbusTray. The constructor connects, registers
 * both objects on one vtable, owns the name and starts the watch. The destructor undoes these
 * steps before dropping the connection. Property reads and method calls arrive as GLib callbacks
 * that build fresh GVariants from the stored TrayConfig. Activate and menu clicks reach the
 * config's callbacks only after the D-Bus reply is queued.
 */
#include "platform/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>

namespace corvid::platform {

namespace {

// The item object lives at the first path; the menu at the second, which the item's Menu property
// returns.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

// Parsed once per tray; the constructor takes interfaces[0] as the item and interfaces[1] as the
// menu, so the two interfaces must stay in this order.
constexpr const char* introspection_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

class DbusTray final : public Tray {
public:
    explicit DbusTray(TrayConfig config) : config_(std::move(config)) {
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(introspection_xml, &error);
        if (error) g_error_free(error);
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (connection_ == nullptr) {
            if (error) g_error_free(error);  // no session bus: no visible tray
            return;
        }
        // The process id keeps names of different processes apart; the suffix is fixed.
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        // One static vtable serves both objects with this as user data. on_get_property tells them
        // apart by interface; on_method goes by method name alone, which works because no method
        // name appears in both interfaces.
        static const GDBusInterfaceVTable vtable = {&DbusTray::on_method, &DbusTray::on_get_property, nullptr, {}};
        item_id_ = g_dbus_connection_register_object(connection_, item_path, node_->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
        menu_id_ = g_dbus_connection_register_object(connection_, menu_path, node_->interfaces[1], &vtable, this,
                                                     nullptr, nullptr);
        // No acquired or lost callbacks are given, so whether the name was obtained is never
        // observed.
        owner_id_ = g_bus_own_name_on_connection(connection_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                 nullptr, nullptr, nullptr);
        // Register with the tray host now and whenever one (re)appears.
        watcher_id_ =
            g_bus_watch_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &DbusTray::on_watcher_appeared, nullptr, this, nullptr);
    }

    ~DbusTray() override {
        // Without a connection only node_ was created, so only it is freed.
        if (connection_ == nullptr) {
            if (node_) g_dbus_node_info_unref(node_);
            return;
        }
        // The watch is dropped first so no new registration call starts during teardown. The name
        // and both objects go next, and queued messages are flushed before the last connection
        // reference is released.
        g_bus_unwatch_name(watcher_id_);
        g_bus_unown_name(owner_id_);
        g_dbus_connection_unregister_object(connection_, item_id_);
        g_dbus_connection_unregister_object(connection_, menu_id_);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }

    // Empty without a connection, matching the contract declared on Tray.
    std::string bus_name() const override { return connection_ ? name_ : std::string(); }

private:
    // Runs when the watcher's name has an owner, at startup if one exists and on each
    // reappearance. The call has no reply callback, so a refused registration goes unseen.
    static void on_watcher_appeared(GDBusConnection* connection, const gchar* name, const gchar*, gpointer data) {
        auto* self = static_cast<DbusTray*>(data);
        g_dbus_connection_call(connection, name, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "RegisterStatusNotifierItem", g_variant_new("(s)", self->name_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    // Returns a floating list, empty when no bytes are configured, otherwise one (width, height,
    // ARGB bytes) entry; the bytes are copied into the variant, so argb may go out of scope.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (!config_.icon_rgba.empty()) {
            auto argb = rgba_to_argb32_network(config_.icon_rgba);
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", config_.icon_width, config_.icon_height, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Each call returns a new floating value; nullptr for an unknown name, which on_get_property
    // turns into an UNKNOWN_PROPERTY error. Title and the tooltip's title both use
    // config_.tooltip.
    GVariant* item_property(const std::string& name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(config_.id.c_str());
        if (name == "Title") return g_variant_new_string(config_.tooltip.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string("");
        if (name == "IconPixmap") return pixmaps();
        if (name == "ToolTip") {
            // Tooltip fields in order: icon name, pixmaps, title and body; only the title is
            // non-empty.
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), config_.tooltip.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(menu_path);
        return nullptr;
    }

    GVariant* menu_property(const std::string& name) const {
        // Fixed values; nothing here depends on the config.
        if (name == "Version") return g_variant_new_uint32(3);
        if (name == "TextDirection") return g_variant_new_string("ltr");
        if (name == "Status") return g_variant_new_string("normal");
        if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // Menu entries have ids 1..n in the menu's order; 0 is the root.
    GVariant* entry_properties(int id) const {
        // The root gets only children-display; an id in range gets label, enabled and visible; any
        // other id gets an empty dictionary rather than an error. With two entries, id 2 reads
        // config_.menu[1].
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (id >= 1 && static_cast<std::size_t>(id) <= config_.menu.size()) {
            const auto& item = config_.menu[static_cast<std::size_t>(id) - 1];
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // Only the root has children, one layout per entry id 1..n with depth reduced by one. A depth
    // of -1 becomes -2 and stays non-zero, so all levels are sent; depth 0 returns the root alone.
    // GetLayout(0, 1) gives the root with n childless entries.
    GVariant* layout(int id, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0) {
            for (std::size_t i = 1; i <= config_.menu.size(); ++i)
                g_variant_builder_add(&children, "v", layout(static_cast<int>(i), depth - 1));
        }
        return g_variant_new("(i@a{sv}@av)", id, entry_properties(id), g_variant_builder_end(&children));
    }

    void menu_event(int id, const std::string& event) {
        // Only a "clicked" event on an existing entry reaches on_menu_item, with the entry's
        // string id; numeric id 1 with a first entry {"toggle", ...} passes "toggle".
        if (event != "clicked" || id < 1 || static_cast<std::size_t>(id) > config_.menu.size()) return;
        if (config_.on_menu_item) config_.on_menu_item(config_.menu[static_cast<std::size_t>(id) - 1].id);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<DbusTray*>(data);
        const std::string m = method;
        // Each branch replies exactly once; where a callback runs, the reply is queued before it.
        if (m == "Activate") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (self->config_.on_left_click) self->config_.on_left_click();
        } else if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") {
            // The host shows the exported menu itself on a right click.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // Passing nullptr for the property-name list skips it, so every entry is sent with all
            // its properties. The revision is always 1, since the menu is fixed at construction.
            g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent, depth)));
        } else if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai^a&s)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id;
            // Unknown ids are answered with empty dictionaries, not reported as errors.
            while (g_variant_iter_next(ids, "i", &id))
                g_variant_builder_add(&out, "(i@a{sv})", id, self->entry_properties(id));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            GVariant* props = self->entry_properties(id);
            GVariant* value = g_variant_lookup_value(props, name, nullptr);
            // Sinking then unreffing frees the floating props, while value keeps its own
            // reference; a missing property is answered with an empty string rather than an error.
            g_variant_unref(g_variant_ref_sink(props));
            if (value == nullptr) value = g_variant_new_string("");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            // The event data and the timestamp are skipped by passing nullptr.
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            std::string ev = event;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->menu_event(id, ev);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            gint32 id;
            const gchar* event;
            GVariant* value;
            guint32 ts;
            std::vector<std::pair<int, std::string>> todo;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &value, &ts)) {
                todo.emplace_back(id, event);
                g_variant_unref(value);
            }
            g_variant_iter_free(events);
            // The idErrors array is always empty, even for ids menu_event ignores.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
            for (auto& [i, e] : todo) self->menu_event(i, e);
        } else if (m == "AboutToShow") {
            // Always false: the menu never changes after construction.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "unknown method %s", method);
        }
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                     const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<DbusTray*>(data);
        // Any interface other than the menu's is answered from the item's table.
        GVariant* value = std::string(interface) == "com.canonical.dbusmenu" ? self->menu_property(property)
                                                                             : self->item_property(property);
        if (value == nullptr)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
        return value;
    }

    // Holds the menu and callbacks for the tray's whole life; menu ids index into it.
    TrayConfig config_;
    GDBusNodeInfo* node_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string name_;
    // Registration, ownership and watch ids; they stay 0 when there is no connection, and the
    // destructor then never passes them on.
    guint item_id_ = 0, menu_id_ = 0, owner_id_ = 0, watcher_id_ = 0;
};

}  // namespace

// Each four-byte group R,G,B,A becomes A,R,G,B, so 10,20,30,255 turns into 255,10,20,30. The
// output matches the input's size; bytes after the last full group stay 0.
std::vector<std::uint8_t> rgba_to_argb32_network(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 3];
        out[i + 1] = rgba[i];
        out[i + 2] = rgba[i + 1];
        out[i + 3] = rgba[i + 2];
    }
    return out;
}

std::unique_ptr<Tray> create_tray(TrayConfig config, std::string* error) {
    // The product is taken in size_t; a 16×16 icon needs exactly 1024 bytes. On a mismatch the
    // error is written only when `error` is non-null, and nullptr is returned.
    if (config.icon_width <= 0 || config.icon_height <= 0 ||
        config.icon_rgba.size() != static_cast<std::size_t>(config.icon_width) * config.icon_height * 4) {
        if (error) *error = "the tray icon's image does not match its size";
        return nullptr;
    }
    return std::make_unique<DbusTray>(std::move(config));
}

}  // namespace corvid::platform
