#include "platform/main_thread.hpp"

#include <memory>
#include <utility>

#include "platform/gobject.hpp"

namespace mz::platform {

void on_main_thread(std::function<void()> task) {
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
        task();
        return;
    }
    // An idle source on the default context, not g_main_context_invoke: that one runs the task
    // on the calling worker itself whenever it manages to acquire an idle context.
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    const auto source = GRef<GSource, &g_source_unref>::adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned.release(),
        [](gpointer data) {
            std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
        });
    g_source_attach(source.get(), main);
}

}  // namespace mz::platform
