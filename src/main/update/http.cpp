#include "update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>

namespace mz::update::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    CURL* curl = nullptr;
    const OnChunk* on_chunk = nullptr;
    Response response;
    bool refused_body = false;   // we stopped the transfer because the status was not 2xx
    std::exception_ptr failure;  // thrown by the chunk callback; must not cross libcurl
};

bool success(long status) { return status >= 200 && status <= 299; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) {
        t.refused_body = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.on_chunk && *t.on_chunk) {
        curl_off_t length = -1;
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        try {
            (*t.on_chunk)(std::string_view(data, n), total);
        } catch (...) {
            t.failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t.response.body.append(data, n);
    }
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<Response, std::string> get(const std::string& url, const Headers& headers,
                                         const OnChunk& on_chunk) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(std::string("could not create an HTTP handle"));
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) return std::unexpected(std::string("out of memory"));
        (void)list.release();
        list.reset(grown);
    }
    Transfer t;
    t.curl = curl.get();
    t.on_chunk = &on_chunk;
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.failure) std::rethrow_exception(t.failure);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.refused_body))
        return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
    if (!success(t.response.status)) t.response.body.clear();
    return std::move(t.response);
}

std::string status_text(long status) {
    std::string_view reason;
    switch (status) {
        case 100:
            reason = "Continue";
            break;
        case 101:
            reason = "Switching Protocols";
            break;
        case 102:
            reason = "Processing";
            break;
        case 200:
            reason = "OK";
            break;
        case 201:
            reason = "Created";
            break;
        case 202:
            reason = "Accepted";
            break;
        case 203:
            reason = "Non-Authoritative Information";
            break;
        case 204:
            reason = "No Content";
            break;
        case 205:
            reason = "Reset Content";
            break;
        case 206:
            reason = "Partial Content";
            break;
        case 300:
            reason = "Multiple Choices";
            break;
        case 301:
            reason = "Moved Permanently";
            break;
        case 302:
            reason = "Found";
            break;
        case 303:
            reason = "See Other";
            break;
        case 304:
            reason = "Not Modified";
            break;
        case 305:
            reason = "Use Proxy";
            break;
        case 307:
            reason = "Temporary Redirect";
            break;
        case 308:
            reason = "Permanent Redirect";
            break;
        case 400:
            reason = "Bad Request";
            break;
        case 401:
            reason = "Unauthorized";
            break;
        case 402:
            reason = "Payment Required";
            break;
        case 403:
            reason = "Forbidden";
            break;
        case 404:
            reason = "Not Found";
            break;
        case 405:
            reason = "Method Not Allowed";
            break;
        case 406:
            reason = "Not Acceptable";
            break;
        case 407:
            reason = "Proxy Authentication Required";
            break;
        case 408:
            reason = "Request Timeout";
            break;
        case 409:
            reason = "Conflict";
            break;
        case 410:
            reason = "Gone";
            break;
        case 411:
            reason = "Length Required";
            break;
        case 412:
            reason = "Precondition Failed";
            break;
        case 413:
            reason = "Payload Too Large";
            break;
        case 414:
            reason = "URI Too Long";
            break;
        case 415:
            reason = "Unsupported Media Type";
            break;
        case 416:
            reason = "Range Not Satisfiable";
            break;
        case 417:
            reason = "Expectation Failed";
            break;
        case 418:
            reason = "I'm a teapot";
            break;
        case 421:
            reason = "Misdirected Request";
            break;
        case 422:
            reason = "Unprocessable Entity";
            break;
        case 423:
            reason = "Locked";
            break;
        case 424:
            reason = "Failed Dependency";
            break;
        case 426:
            reason = "Upgrade Required";
            break;
        case 428:
            reason = "Precondition Required";
            break;
        case 429:
            reason = "Too Many Requests";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 451:
            reason = "Unavailable For Legal Reasons";
            break;
        case 500:
            reason = "Internal Server Error";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        case 504:
            reason = "Gateway Timeout";
            break;
        case 505:
            reason = "HTTP Version Not Supported";
            break;
        case 506:
            reason = "Variant Also Negotiates";
            break;
        case 507:
            reason = "Insufficient Storage";
            break;
        case 508:
            reason = "Loop Detected";
            break;
        case 510:
            reason = "Not Extended";
            break;
        case 511:
            reason = "Network Authentication Required";
            break;
        default:
            return fmt::format("{}", status);
    }
    return fmt::format("{} {}", status, reason);
}

}  // namespace mz::update::http
