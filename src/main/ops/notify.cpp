/*
 * Shows a desktop notification through the freedesktop notification service on the session bus,
 * without blocking the caller. notify builds the Notify call's arguments and asks GIO for the
 * session bus; on_bus then makes the call, and on_answer reports how it ended. One heap-allocated
 * Pending carries the arguments and the done callback through both asynchronous steps. Each step
 * takes it back into a unique_ptr, so it is freed once done has run. The identity (application
 * name and optional desktop entry) is worked out on first use and shared by every later
 * notification.
 */
#include "ops/notify.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/executable.hpp"
#include "platform/gobject.hpp"

namespace mz::ops {

namespace {

constexpr std::string_view kNotShown = "desktop notification not shown: {}";
constexpr std::string_view kNoReason = "the notification service gave no reason";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kBuildMarker = "CMakeCache.txt";
constexpr const char* kDesktopEntryHint = "desktop-entry";

// Computed once, on the first call. If the executable path cannot be read, an empty path is used:
// runs_from_build_folder never enters its loop for it and answers false, so the installed identity
// applies. The program name falls back to the executable's file name when GLib has none.
const NotificationIdentity& identity() {
    static const NotificationIdentity value = [] {
        const auto executable = platform::current_exe().value_or(std::filesystem::path());
        const char* program = g_get_prgname();
        return notification_identity(executable,
                                     program ? program : executable.filename().string());
    }();
    return value;
}

// One notification on its way: the call's arguments until the bus is there, then the answer.
struct Pending {
    GVariant* arguments;  // floating until the call takes it
    std::function<void(std::expected<void, std::string>)> done;

    // Runs done exactly once. A null error means the service took the notification; any other
    // outcome is logged and passed on as text.
    void finish(const GError* error) {
        if (error == nullptr) return done({});
        const std::string text =
            fmt::format(fmt::runtime(kNotShown), error->message ? error->message : kNoReason);
        log::warn(text);
        done(std::unexpected(text));
    }
};

void on_answer(GObject* connection, GAsyncResult* result, gpointer data) {
    // Taking Pending back here frees it after finish on every path.
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    platform::GErrorRef error;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result,
                                                     platform::ErrorOut(error));
    // The "(u)" reply only carries the service's notification id, which is not used, so it is
    // released at once.
    if (answer != nullptr) g_variant_unref(answer);
    pending->finish(error.get());
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    platform::GErrorRef error;
    auto bus =
        platform::GRef<GDBusConnection>::adopt(g_bus_get_finish(result, platform::ErrorOut(error)));
    if (!bus) {
        // The arguments are still floating because no call took them; sinking turns that into a
        // real reference, which the unref then frees.
        g_variant_unref(g_variant_ref_sink(pending->arguments));
        return pending->finish(error.get());
    }
    // Pending gives up the pointer here, since the call consumes the floating reference.
    GVariant* arguments = std::exchange(pending->arguments, nullptr);
    // NO_AUTO_START makes the call fail, rather than start a notification service that is not
    // running. The service has kNotifyTimeoutMs to answer. Pending is released to on_answer.
    g_dbus_connection_call(bus.get(), kService, kObjectPath, kService, "Notify", arguments,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNotifyTimeoutMs,
                           nullptr, &on_answer, pending.release());
}

}  // namespace

bool runs_from_build_folder(const std::filesystem::path& executable) {
    std::error_code ignored;
    // Starts at the executable's folder and climbs one level at a time. For /a/build/bin/app it
    // checks /a/build/bin, /a/build, /a and /, and stops at the first folder that holds the
    // marker.
    for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        // Errors from exists go into `ignored`, so a folder that cannot be read counts as having
        // no marker.
        if (std::filesystem::exists(folder / kBuildMarker, ignored)) return true;
        // The parent of the root is the root itself, so without this break the loop would never
        // end.
        if (folder == folder.root_path()) break;
    }
    return false;
}

NotificationIdentity notification_identity(const std::filesystem::path& executable,
                                           std::string_view program_name) {
    if (runs_from_build_folder(executable))
        return {.app_name = std::string(program_name), .desktop_entry = std::nullopt};
    // An installed program uses the bundle identifier both as its visible name and as its desktop
    // entry.
    const std::string identifier(config::kConfig.bundle.identifier);
    return {.app_name = identifier, .desktop_entry = identifier};
}

void notify(std::string_view title, std::string_view body, std::optional<std::string_view> icon,
            std::function<void(std::expected<void, std::string>)> done) {
    // The message bus takes only valid UTF-8.
    const auto summary = platform::GCharsRef::adopt(
        g_utf8_make_valid(title.data(), static_cast<gssize>(title.size())));
    const auto text = platform::GCharsRef::adopt(
        g_utf8_make_valid(body.data(), static_cast<gssize>(body.size())));
    // A missing icon is sent as an empty string.
    const std::string_view icon_text = icon.value_or("");
    const auto icon_name = platform::GCharsRef::adopt(
        g_utf8_make_valid(icon_text.data(), static_cast<gssize>(icon_text.size())));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Only the installed identity has a desktop entry, so a build-folder run sends an empty hints
    // dictionary.
    if (const auto& entry = identity().desktop_entry)
        g_variant_builder_add(&hints, "{sv}", kDesktopEntryHint,
                              g_variant_new_string(entry->c_str()));
    // The freedesktop.org call: application, replaced id, icon, summary, body, actions, hints and
    // the expiry (-1: the service's own).
    GVariant* arguments =
        g_variant_new("(susss@asa{sv}i)", identity().app_name.c_str(), 0u, icon_name.get(),
                      summary.get(), text.get(), g_variant_new_strv(nullptr, 0), &hints, -1);
    auto pending = std::make_unique<Pending>(Pending{arguments, std::move(done)});
    // Ownership of Pending passes to on_bus, which runs later on the main loop.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, pending.release());
}

}  // namespace mz::ops
