// A shell-like process for the install tests: runs one check and, on an offer, the install, with
// the real end of the process. Every event is printed as a line "name payload"; an answer other
// than an offer ends the process with status 3. Arguments: stored endpoint, public key (base64),
// temporary folder, then the arguments the program was "started with".
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdlib>
#include <string>

#include "update/updater.hpp"

namespace {

void print(std::string_view line) {
    std::string text = std::string(line) + "\n";
    (void)!::write(1, text.data(), text.size());
}

std::atomic<mz::update::Updater*> updater{nullptr};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::atexit([] { print("exit handling ran"); });

    mz::update::Options options;
    options.settings = {argv[1], argv[2]};
    options.running_version = "0.2.7";
    options.temp_root = argv[3];
    options.program_args.assign(argv + 4, argv + argc);

    asio::thread_pool pool(2);
    mz::update::Updater instance(
        pool.get_executor(),
        [](std::string_view event, nlohmann::json payload) {
            print(std::string(event) + " " + payload.dump());
            if (event == mz::update::kUpdateAvailableEvent) updater.load()->install();
            if (event == mz::update::kUpdateStatusEvent &&
                (payload["status"] == "ERROR" || payload["status"] == "UPTODATE"))
                std::_Exit(3);
        },
        std::move(options));
    updater = &instance;
    instance.check();
    for (;;) ::pause();
}
