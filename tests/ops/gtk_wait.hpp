#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// Helpers for tests that drive real GTK windows. Main thread.
namespace mz::ops::testing {

// Runs the main loop until `condition` holds. The deadline only keeps a broken test from
// hanging until the CTest timeout; nothing is measured.
template <typename Condition>
bool run_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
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

}  // namespace mz::ops::testing
