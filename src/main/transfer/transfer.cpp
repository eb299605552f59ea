/*
 * Runs HTTP transfers with libcurl on one background thread per Transfers object. start queues a
 * Job under the loop's mutex and then starts that thread or wakes it. The thread sets up each
 * job's easy handle, drives all of them through one multi handle, and passes each finished job's
 * outcome to its on_done handler. Header and body callbacks fill the Job as data arrives, and they
 * can end the transfer by recording a Failure or by declining the body. perform waits on a promise
 * for a single answer, stop ends the thread and drops unfinished jobs unanswered, and a Pool lets
 * transfers share connections, DNS results and TLS sessions.
 */
#include "transfer/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace mz::transfer {

// A curl share, locked per kind of data: transfers run on the transfers' thread, but the last
// owner may let it go on any thread.
class Pool {
  public:
    Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURLSH* share() const { return share_.get(); }

  private:
    struct ShareDeleter {
        void operator()(CURLSH* s) const { curl_share_cleanup(s); }
    };
    // curl passes the kind of data it is about to touch, and that value indexes the kind's own
    // mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    // Declared after the locks: curl takes them while the share is cleaned up.
    std::unique_ptr<CURLSH, ShareDeleter> share_;
};

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

void global_init() {
    static std::once_flag once;
    // curl_global_init runs only once per process, before the first share or multi handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// One transfer: its handle and what its callbacks gathered. Touched by the transfers' thread only
// once started.
struct Job {
    Request request;  // before the handle: its body and pool outlive it
    Handlers handlers;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    // curl writes a specific message here when a transfer fails; outcome prefers it to the generic
    // reason.
    char error[CURL_ERROR_SIZE] = "";
    Headers current_headers;  // of the response being received; redirections start anew
    Response response;
    // Set once the final response's head has ended; any header lines after it are trailers.
    bool head_seen = false;
    // The on_head handler answered false; the transfer ends but still counts as an answer.
    bool body_declined = false;
    std::uint64_t received = 0;
    std::optional<Failure> failure;  // set by a callback that ended the transfer

    std::size_t on_header(std::string_view line);
    std::size_t on_body(std::string_view chunk);
    bool setup();
    std::expected<Response, Failure> outcome(CURLcode code);
};

Failure too_large(std::uint64_t limit) {
    return {Failure::Kind::BodyTooLarge,
            "the response body is larger than " + std::to_string(limit) + " bytes"};
}

// curl passes each header line with its line ending, including the status line and the blank line.
// Any return other than line.size() ends the transfer.
std::size_t Job::on_header(std::string_view line) {
    if (head_seen) return line.size();  // trailers
    // A status line begins another response, either a redirect's or an interim one, so earlier
    // headers are dropped.
    if (line.starts_with("HTTP/")) {
        current_headers.clear();
        return line.size();
    }
    if (line != "\r\n" && line != "\n") {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            current_headers.emplace_back(std::string(line.substr(0, colon)),
                                         trimmed(line.substr(colon + 1)));
        return line.size();
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // 100 Continue and the like: the answer follows
    // libcurl follows a 3xx (but 304) with a Location; too many of them fail the transfer.
    const bool located = std::ranges::any_of(
        current_headers, [](const auto& h) { return equal_ignoring_case(h.first, "location"); });
    // A redirect that curl will follow is not the final answer, so its blank line only waits for
    // the next response. With max_redirections at 0, the 3xx itself is final.
    if (status >= 300 && status < 400 && status != 304 && located && request.max_redirections > 0)
        return line.size();
    head_seen = true;
    response.head.status = status;
    response.head.headers = std::move(current_headers);
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) response.head.content_length = static_cast<std::uint64_t>(length);
    try {
        // Declining stops the transfer without a failure; outcome then answers with the head and
        // an empty body.
        if (handlers.on_head && !handlers.on_head(response.head)) {
            body_declined = true;
            return 0;
        }
    } catch (const std::exception& e) {
        failure = Failure{Failure::Kind::Stopped, e.what()};
        return 0;
    }
    // A declared length over the limit fails before any body arrives: 2000 against a max_body of
    // 1000 ends here.
    if (request.max_body && response.head.content_length &&
        *response.head.content_length > *request.max_body) {
        failure = too_large(*request.max_body);
        return 0;
    }
    return line.size();
}

std::size_t Job::on_body(std::string_view chunk) {
    received += chunk.size();
    // The running total also catches bodies with no declared length: chunks of 600 and 500 against
    // 1000 fail on the second.
    if (request.max_body && received > *request.max_body) {
        failure = too_large(*request.max_body);
        return CURL_WRITEFUNC_ERROR;
    }
    if (!handlers.on_chunk) {
        response.body.append(chunk);
        return chunk.size();
    }
    try {
        if (handlers.on_chunk(chunk)) return chunk.size();
        // A false answer from the receiver ends the transfer as Stopped.
        failure = Failure{Failure::Kind::Stopped, "the receiver stopped the transfer"};
    } catch (const std::exception& e) {
        failure = Failure{Failure::Kind::Stopped, e.what()};
    }
    // This return makes curl end the transfer with a write error, which outcome replaces with the
    // recorded failure.
    return CURL_WRITEFUNC_ERROR;
}

// C-linkage trampolines; the user pointer is the Job set as HEADERDATA and WRITEDATA.
extern "C" std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* job) {
    return static_cast<Job*>(job)->on_header(std::string_view(data, size * count));
}

extern "C" std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* job) {
    return static_cast<Job*>(job)->on_body(std::string_view(data, size * count));
}

bool append(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
    // On failure curl leaves the list as it was; on success it answers the same head.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

bool Job::setup() {
    easy.reset(curl_easy_init());
    if (!easy) return false;
    // A pool whose share could not be created fails every transfer that uses it.
    if (request.pool && !request.pool->share()) return false;
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        // Records whether the caller set a content type, so that curl's default type is suppressed
        // only when the caller has none.
        typed = typed || equal_ignoring_case(name, "content-type");
        // curl drops "Name:" with nothing after it; "Name;" is its way to send an empty value.
        if (!append(header_list, value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    if (request.body) {
        // curl would label the body as a form and wait for a 100 Continue before larger bodies
        // (which many servers never send); the request says neither.
        if (!typed && !append(header_list, "Content-Type:")) return false;
        if (!append(header_list, "Expect:")) return false;
    }
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    if (request.pool) curl_easy_setopt(c, CURLOPT_SHARE, request.pool->share());
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if ((!request.method.empty() && request.method != "GET") || request.body) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST,
                         request.method.empty() ? "GET" : request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        // curl does not copy POSTFIELDS, so the body must stay alive in the request for as long as
        // the handle exists.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // An empty encoding list asks for every encoding curl supports and has the body decoded.
    if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (request.timeout)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirections > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirections);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // curl must not use signals on the transfers' thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    if (request.low_speed) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.low_speed->period.count()));
    }
    return true;
}

std::expected<Response, Failure> Job::outcome(CURLcode code) {
    // A failure recorded by a callback wins over curl's code, which is then only the abort it
    // caused.
    if (failure) return std::unexpected(std::move(*failure));
    // A declined body is still an answer: the head with no body, and body_read left false.
    if (body_declined) {
        response.body.clear();
        return std::move(response);
    }
    if (code != CURLE_OK) {
        Failure failed{.kind = Failure::Kind::Transport,
                       .text = {},
                       .reason = curl_easy_strerror(code),
                       .detail = trimmed(error)};
        // The specific message is preferred; when curl left the buffer empty, the generic reason
        // becomes the text.
        failed.text = error[0] ? error : failed.reason;
        curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &failed.os_error);
        return std::unexpected(std::move(failed));
    }
    const char* final_url = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &final_url);
    // The last URL after redirects, or the requested URL when curl reports none.
    response.url = final_url ? final_url : request.url;
    response.body_read = true;
    return std::move(response);
}

}  // namespace

// The comma expression makes global_init run before curl_share_init. When the share cannot be
// made, share_ stays null and no options are set.
Pool::Pool() : share_((global_init(), curl_share_init())) {
    if (!share_) return;
    CURLSH* s = share_.get();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock);
    // The lock callbacks find their mutexes through this pointer, so the Pool must stay where it
    // is; copying is deleted.
    curl_share_setopt(s, CURLSHOPT_USERDATA, this);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

std::shared_ptr<Pool> make_pool() { return std::make_shared<Pool>(); }

struct Transfers::Loop {
    std::mutex mutex;
    std::vector<std::unique_ptr<Job>> queued;  // guarded by `mutex`
    bool stopping = false;                     // guarded by `mutex`
    std::thread thread;                        // guarded by `mutex`
    // Created by the first start before the thread begins; the thread frees it as it ends.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::map<CURL*, std::unique_ptr<Job>> running;  // the thread's own

    void run();
    void finish(CURL* easy, CURLcode code);
};

void Transfers::Loop::run() {
    for (;;) {
        // New jobs are taken under the lock and set up outside it, so start never waits for curl.
        std::vector<std::unique_ptr<Job>> added;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            added.swap(queued);
        }
        for (auto& job : added) {
            if (!job->setup()) {
                // A job that cannot be set up is answered at once and never reaches the multi
                // handle.
                job->handlers.on_done(
                    std::unexpected(Failure{Failure::Kind::Transport,
                                            "the transfer could not be prepared (out of memory)"}));
                continue;
            }
            CURL* easy = job->easy.get();
            curl_multi_add_handle(multi.get(), easy);
            running.emplace(easy, std::move(job));
        }
        int still_running = 0;
        // Advances every running transfer one step; the finished ones are then read out and
        // answered.
        curl_multi_perform(multi.get(), &still_running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
        }
        // libcurl shortens the wait to its own next time-out; new transfers wake it.
        curl_multi_poll(multi.get(), nullptr, 0, 60'000, nullptr);
    }
    // Jobs still running are dropped without on_done, so their promises break and perform reports
    // Stopped.
    for (auto& [easy, job] : running) curl_multi_remove_handle(multi.get(), easy);
    running.clear();
    multi.reset();
}

void Transfers::Loop::finish(CURL* easy, CURLcode code) {
    auto found = running.find(easy);
    if (found == running.end()) return;
    // The job is taken out of the map before its handler runs, so on_done may start new transfers.
    std::unique_ptr<Job> job = std::move(found->second);
    running.erase(found);
    curl_multi_remove_handle(multi.get(), easy);
    {
        // A callback that stopped the transfers has asked for no more answers.
        std::lock_guard lock(mutex);
        if (stopping) return;
    }
    // The mutex is not held here, so a handler may call start or stop.
    job->handlers.on_done(job->outcome(code));
}

Transfers::Transfers() : loop_(std::make_shared<Loop>()) {}

Transfers::~Transfers() { stop(); }

void Transfers::start(Request request, Handlers handlers) {
    auto job = std::make_unique<Job>();
    job->request = std::move(request);
    job->handlers = std::move(handlers);
    std::lock_guard lock(loop_->mutex);
    // After stop, new requests are dropped unanswered and their handlers are destroyed unused.
    if (loop_->stopping) return;
    loop_->queued.push_back(std::move(job));
    // The first start creates the multi handle and the thread.
    if (!loop_->thread.joinable()) {
        global_init();
        loop_->multi.reset(curl_multi_init());
        // The thread keeps the loop alive: the last owner may go while a callback runs.
        loop_->thread = std::thread([loop = loop_] { loop->run(); });
    } else {
        // A running thread may be waiting in curl_multi_poll; the wakeup lets it pick up the new
        // job.
        curl_multi_wakeup(loop_->multi.get());
    }
}

std::expected<Response, Failure> Transfers::perform(Request request) {
    // The promise lives in the handlers only: a transfer dropped by a stop breaks it.
    auto done = std::make_shared<std::promise<std::expected<Response, Failure>>>();
    auto ended = done->get_future();
    Handlers handlers;
    handlers.on_done = [done](std::expected<Response, Failure> r) {
        done->set_value(std::move(r));
    };
    start(std::move(request), std::move(handlers));
    // Only the handlers now hold the promise, so a job destroyed without an answer breaks it.
    done.reset();
    try {
        return ended.get();
    } catch (const std::future_error&) {
        return std::unexpected(Failure{Failure::Kind::Stopped, "the transfers were stopped"});
    }
}

void Transfers::stop() {
    std::thread thread;
    {
        std::lock_guard lock(loop_->mutex);
        if (loop_->stopping) return;
        loop_->stopping = true;
        // Queued jobs are destroyed without answers.
        loop_->queued.clear();
        // Under the lock: the thread cannot have seen `stopping` and freed the multi handle yet.
        if (loop_->thread.joinable()) curl_multi_wakeup(loop_->multi.get());
        thread = std::move(loop_->thread);
    }
    if (!thread.joinable()) return;
    // A stop from a handler runs on the thread itself, which cannot join itself. The thread is
    // detached instead and finishes alone, keeping the loop alive through its own reference.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace mz::transfer
