#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Blocking HTTP GET over libcurl (system TLS, redirects followed, http and https only, no
// time-out). Each call has its own handle; any thread.
namespace mz::update::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;  // empty unless the status is 2xx and no chunk callback took the body
};

// Called for every chunk of a 2xx body with the total the server announced, if it did.
using OnChunk = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// Sends exactly the given headers (beside Host). The error is the transport's text when the
// request cannot be completed. The body of a status outside 2xx is not read.
std::expected<Response, std::string> get(const std::string& url, const Headers& headers,
                                         const OnChunk& on_chunk = {});

// "404 Not Found": the code with its standard reason phrase.
std::string status_text(long status);

}  // namespace mz::update::http
