#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <vector>

// Waits that keep the GTK main loop running, for tests that drive real windows. Main thread.
namespace mz::testing {

// Runs the main loop until `condition` holds; answers whether it holds. The deadline only keeps
// a broken test from hanging until the CTest timeout; nothing is measured.
template <typename Condition>
bool run_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A steady tick keeps the blocking iteration from sleeping past the deadline.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return condition();
}

// Lets pending events run without waiting for new ones.
inline void drain_events() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Keeps the main loop running for `time`, for what is due to happen within it.
inline void settle(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        g_usleep(10'000);
    }
}

// The visible top-level windows that `predicate` picks.
template <typename Predicate>
std::vector<GtkWindow*> toplevels(Predicate predicate) {
    std::vector<GtkWindow*> found;
    GList* list = gtk_window_list_toplevels();
    for (GList* item = list; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && predicate(window))
            found.push_back(window);
    }
    g_list_free(list);
    return found;
}

}  // namespace mz::testing
