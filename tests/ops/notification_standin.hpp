/*
 * Starts a private message bus and a notification server on it so that tests can watch what the
 * code under test sends. `PrivateBus` runs a `dbus-daemon` child in its own temporary folder and
 * points `DBUS_SESSION_BUS_ADDRESS` at it. `NotificationService` takes that address and runs a
 * GLib main loop on its own thread. On that loop it serves the notification interface, asks for
 * the well-known name, and records the last `Notify` call; depending on `Answers`, it either
 * replies or keeps the call open. The service thread and the test thread share `ready_`, `shown_`
 * and `held_` under one mutex. The bus must be constructed before the service and outlive it.
 */
#pragma once

#include <gio/gio.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/gobject.hpp"

// A private session bus and a stand-in for the desktop's notification service on it, for the
// tests of the notification path.
namespace mz::ops::testing {

// Creates the bus's socket and config folder: `mkdtemp` replaces the trailing XXXXXX of the
// pattern in place, which is why the pattern is a mutable string. A failure throws instead of
// returning an empty path.
inline std::filesystem::path make_bus_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mz-notify-bus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// A private message bus without service activation, so that no notification service of the
// machine can start on it.
class PrivateBus {
  public:
    // The config listens on a socket created inside the temporary folder and allows every send and
    // any name ownership. It names no service folder, so nothing can be started on demand.
    PrivateBus() : dir_(make_bus_dir()) {
        const std::filesystem::path config = dir_ / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        platform::GErrorRef error;
        // With `--nofork` the daemon stays this process's direct child, so `force_exit` reaches
        // it. `--print-address=1` writes the bus address to the stdout pipe that is read below.
        daemon_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, platform::ErrorOut(error),
                                       "dbus-daemon", "--nofork", "--print-address=1",
                                       config_arg.c_str(), nullptr));
        if (!daemon_) throw std::runtime_error(error ? error->message : "dbus-daemon");
        auto out = platform::GRef<GDataInputStream>::adopt(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
        // This read blocks until the daemon has printed its address, which it does only once it
        // listens. When the constructor returns, the bus therefore accepts connections.
        auto line = platform::GCharsRef::adopt(
            g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr));
        if (!line) throw std::runtime_error("dbus-daemon printed no address");
        address_ = line.get();
        // The variable is process-wide and is overwritten, so later session-bus lookups in this
        // process find this bus; the destructor does not restore it.
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    // Kills and reaps the daemon before removing the folder, so the socket file is gone with it.
    ~PrivateBus() {
        g_subprocess_force_exit(daemon_.get());
        g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        std::filesystem::remove_all(dir_);
    }
    const std::string& address() const { return address_; }

  private:
    std::filesystem::path dir_;
    platform::GRef<GSubprocess> daemon_;
    std::string address_;
};

// Copies of the strings of the last `Notify` call. `has_desktop_entry` records only whether the
// hint was present, not its value.
struct Shown {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    bool has_desktop_entry = false;
};

// Introspection data for the served interface. `Notify`'s argument order must match the format
// string that `on_call` unpacks; changing one requires changing the other.
constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A stand-in for the desktop's notification service on its own thread and connection. One that
// does not answer keeps every Notify call open, as a hanging service would.
class NotificationService {
  public:
    enum class Answers { Yes, Never };
    // Starts the thread first, then waits until `run` sets `ready_` after its `RequestName` call
    // has returned. `context_` and `loop_` are assigned before that, so they are set once the
    // constructor returns.
    explicit NotificationService(const std::string& address, Answers answers = Answers::Yes)
        : answers_(answers) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return ready_; });
    }
    // The quit is posted to the service's own context so that it runs on the service thread;
    // `join` then waits for `run` to release everything.
    ~NotificationService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    // Returns a copy taken under the lock: empty until the first `Notify`, and each later call
    // overwrites it.
    std::optional<Shown> shown() {
        const std::lock_guard guard(mutex_);
        return shown_;
    }
    std::size_t held() {
        const std::lock_guard guard(mutex_);
        return held_.size();
    }

  private:
    // Runs on the service thread, dispatched from the context that `run` made thread-default.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* service = static_cast<NotificationService*>(self);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* app = nullptr;
            guint32 replaces = 0;
            const gchar* icon = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The `&s` strings borrow from `parameters` and are copied into `Shown` before this
            // returns. The `as` iterator and the `@a{sv}` hints are owned here and are freed
            // below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            // Returns a new reference, or null when the hint is absent.
            GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", nullptr);
            {
                const std::lock_guard guard(service->mutex_);
                service->shown_ = Shown{app, icon, summary, body, entry != nullptr};
            }
            if (entry) g_variant_unref(entry);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            // The invocation is not returned, so the caller gets no reply. The pointer stays in
            // `held_` and is released in `run` after the loop ends.
            if (service->answers_ == Answers::Never) {
                const std::lock_guard guard(service->mutex_);
                service->held_.push_back(invocation);  // owned until the service ends
                return;
            }
            // Every answered `Notify` gets the id 1.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
        } else {
            // Any other method, such as `CloseNotification`, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // The context is made thread-default before connecting, so the connection and the registered
    // object dispatch their calls here, on this thread. The message-bus flag makes the synchronous
    // connect also register with the bus.
    void run(const std::string& address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
        // Static, because the registration keeps this pointer for as long as the object is
        // registered.
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Asks for the notification service's well-known name. The reply's content is not read;
        // the call having returned is what `ready_` signals.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        {
            const std::lock_guard guard(mutex_);
            // `ready_` is set under the lock, and the waiter is woken after the lock is released.
            ready_ = true;
        }
        cv_.notify_all();
        // Blocks until the destructor's posted quit runs.
        g_main_loop_run(loop_);
        // Releases the held invocations without answering them, then closes the connection, and
        // tears down in reverse order of setup.
        for (GDBusMethodInvocation* invocation : held_) g_object_unref(invocation);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    Answers answers_;
    // References owned by the service; filled only in `Answers::Never` mode.
    std::vector<GDBusMethodInvocation*> held_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::optional<Shown> shown_;
    // Written by the service thread before `ready_` is set; the mutex and condition variable make
    // them visible to the destructor.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace mz::ops::testing
