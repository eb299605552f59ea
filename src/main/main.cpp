#include "app/fatal.hpp"
#include "app/shell.hpp"
#include "log/log.hpp"
#ifdef MEDLUNE_TEST_HOOKS
#include "app/test_hook.hpp"
#endif

int main() {
    mz::log::install_from_environment();
    auto app = mz::app::Builder{}
                   .manage<mz::app::DarevidarProzess>()
                   .setup(mz::app::kSetupHook)
                   .invoke_handler(mz::app::kCommandHandler)
                   .build(mz::app::generate_context());
    if (!app) mz::app::fatal_build_error(app.error().description);
#ifdef MEDLUNE_TEST_HOOKS
    mz::app::run_test_page_script((*app)->web_view());
#endif
    (*app)->run(mz::app::on_run_event);
}
