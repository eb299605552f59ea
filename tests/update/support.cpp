/*
 * Implements the update tests' helpers. Base64 goes through libsodium. A libsodium Ed25519 key
 * pair is written out as minisign key and signature files. Zip archives are written with libzip to
 * a temporary folder and read back. EventLog is a mutex-guarded list whose waiters block on a
 * condition variable that each add wakes. TestServer wraps the loopback server and maps exact
 * targets to replies. EventLog's sink and process_end capture `this`, so the log must outlive
 * whatever holds them. TestServer records every request, routed or not, before looking up its
 * reply.
 */
#include "support.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <zip.h>

#include <cctype>
#include <stdexcept>

namespace mz::update::testing {

std::string base64(std::string_view bytes) {
    // The encoded length libsodium reports counts a terminating NUL, so the buffer is one byte
    // longer than the text; 3 input bytes give 4 characters and a 5-byte buffer.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

namespace {

// Appends the raw bytes of each part in order through std::data and std::size, so string_views and
// std::arrays mix. "Ed" adds 2 bytes, not 3, so "Ed" with an 8-byte id and a 32-byte key gives 42
// bytes.
template <typename... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    (out.append(reinterpret_cast<const char*>(std::data(parts)), std::size(parts)), ...);
    return out;
}

}  // namespace

TestKey TestKey::generate() {
    // libsodium must be initialised before its random bytes and key pairs are used. Only a
    // negative result is failure, so calling generate again is fine.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    TestKey key;
    // The random 8-byte id goes into both the public key file and every signature file, tying a
    // signature to its key.
    randombytes_buf(key.id.data(), key.id.size());
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
}

std::string TestKey::public_key_file() const {
    std::string id_hex;
    // The id is printed last byte first, two upper-case hex digits each; bytes 01 02 … 08 give
    // "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) id_hex += fmt::format("{:02X}", *it);
    // The key line is base64 of 2 + 8 + 32 = 42 bytes, which is 56 characters.
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex,
                       base64(concat(std::string_view("Ed"), id, public_key)));
}

std::string TestKey::signature_file(std::string_view data, bool prehashed,
                                    std::string_view trusted_comment) const {
    std::array<unsigned char, 64> signature;
    // Prehashed signs the 64-byte BLAKE2b digest of the data and is tagged "ED"; otherwise the
    // data itself is signed and tagged "Ed".
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                             secret_key.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secret_key.data());
    }
    // The global signature covers the 64-byte file signature followed by the trusted comment, so
    // an altered trusted comment fails verification.
    std::string global_message = concat(signature, trusted_comment);
    std::array<unsigned char, 64> global;
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_key.data());
    // Four lines: the untrusted comment, base64 of tag, id and signature (2 + 8 + 64 = 74 bytes),
    // the trusted comment, and base64 of the global signature.
    return fmt::format(
        "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
        base64(concat(std::string_view(prehashed ? "ED" : "Ed"), id, signature)), trusted_comment,
        base64(concat(global)));
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    TempDir dir;
    std::filesystem::path file = dir.path() / "archive.zip";
    int error = 0;
    // zip_source_buffer with freep 0 keeps pointing at the caller's bytes, so each content string
    // must stay alive until zip_close. The entries are held by reference for the whole call, which
    // meets this.
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create a zip archive");
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        // When zip_file_add fails, the caller still owns the source, so it is freed here.
        // zip_discard drops the archive without writing it.
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + name + " to a zip archive");
        }
    }
    // The file is only written at zip_close, so write errors surface here rather than while
    // entries are added.
    if (zip_close(zip) != 0) throw std::runtime_error("cannot write a zip archive");
    return read_file(file);
}

void EventLog::add(std::string_view name, nlohmann::json payload) {
    // Notified under the lock: a waiter that returns may destroy the log at once.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload)});
    changed_.notify_all();
}

std::function<void(std::string_view, nlohmann::json)> EventLog::sink() {
    return
        [this](std::string_view event, nlohmann::json payload) { add(event, std::move(payload)); };
}

std::function<void()> EventLog::process_end() {
    return [this] { add("process-ended", nullptr); };
}

// Tests clear the log between cases so that counting waits see only the new case's events.
void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<EventLog::Event> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// The predicate is checked under the lock before the first wait and after each add. The result is
// false if it still fails after 60 seconds.
bool EventLog::wait_for(const std::function<bool(const std::vector<Event>&)>& done) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done(events_); });
}

std::string status_of(const EventLog::Event& e) {
    // at() throws if an update-status payload has no "status" key.
    if (e.name != "update-status") return "";
    return e.payload.at("status").get<std::string>();
}

// The error is null, not absent, so this compares equal to status payloads that carry an error
// field set to null.
nlohmann::json status(std::string_view s) { return {{"status", s}, {"error", nullptr}}; }

nlohmann::json error_status(std::string_view text) {
    return {{"status", "ERROR"}, {"error", text}};
}

std::string installer_script() {
    return read_file(std::filesystem::path(MZ_TEST_SOURCE_DIR) /
                     "tests/fixtures/update/installer.sh");
}

// Each update-available, UPTODATE or ERROR counts once; a count of 1 is met by the first of them.
bool EventLog::wait_for_answers(std::size_t count) const {
    return wait_for([count](const std::vector<Event>& events) {
        std::size_t answers = 0;
        for (const auto& e : events)
            if (e.name == "update-available" || status_of(e) == "UPTODATE" ||
                status_of(e) == "ERROR")
                ++answers;
        return answers >= count;
    });
}

// An install ends either with an ERROR status or with the end_process callback logging
// "process-ended".
bool EventLog::wait_for_install_ends(std::size_t count) const {
    return wait_for([count](const std::vector<Event>& events) {
        std::size_t ends = 0;
        for (const auto& e : events)
            if (e.name == "process-ended" || status_of(e) == "ERROR") ++ends;
        return ends >= count;
    });
}

std::optional<std::string> TestServer::Request::header(std::string_view name) const {
    // Names are compared exactly and answer() stores them in lower case, so callers must ask in
    // lower case; the first match wins.
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// http_ is declared last, so the mutex, routes and requests it answers from exist before it starts
// serving.
TestServer::TestServer() : http_([this](const mz::testing::SeenRequest& r) { return answer(r); }) {}

std::string TestServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

void TestServer::route(const std::string& target, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(reply);
}

std::vector<TestServer::Request> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

mz::testing::Reply TestServer::answer(const mz::testing::SeenRequest& seen) {
    // Header names are copied and lowered here so header() can match them regardless of how the
    // client spelled them.
    Request request{.target = seen.target, .headers = {}};
    for (auto [name, value] : seen.headers) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    // Unrouted targets get 404 "not here", sent with a length.
    Reply reply{404, "not here", true};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The reply is copied under the lock, so route() can replace it from the test's thread
        // meanwhile.
        if (auto it = routes_.find(request.target); it != routes_.end()) reply = it->second;
    }
    // A 204 has neither a body nor a length; the connection's end closes it as well.
    return {.status = reply.status,
            .headers = {{"Connection", "close"}},
            .body = reply.status == 204 ? "" : reply.body,
            .close_delimited = reply.status == 204 || !reply.content_length};
}

}  // namespace mz::update::testing
