/*
 * Prepares the process, installs logging, then builds the application with the arguments after the
 * program name and runs it; a failed build goes to fatal_build_error.
 */
#include "app/fatal.hpp"
#include "app/process_start.hpp"
#include "app/shell.hpp"
#include "log/log.hpp"
#ifdef MEDLUNE_TEST_HOOKS
#include "app/test_hook.hpp"
#endif

int main(int argc, char** argv) {
    mz::app::prepare_process_start();
    // Before any build step, so they can log; this thread becomes the queued one.
    mz::log::install_from_environment();
    auto app = mz::app::Builder{}
                   .manage<mz::app::DarevidarProzess>()
                   .setup(mz::app::kSetupHook)
                   .invoke_handler(mz::app::kCommandHandler)
                   .update_options({.program_args = {argv + 1, argv + argc}})
                   .build(mz::app::generate_context());
    if (!app) mz::app::fatal_build_error(app.error().description);
#ifdef MEDLUNE_TEST_HOOKS
    mz::app::run_test_page_script((*app)->web_view());
#endif
    (*app)->run(mz::app::on_run_event);
}
