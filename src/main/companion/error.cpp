/*
 * Builds Error values either from an errno value or from a kind and text of the facility's own,
 * and renders them in two forms. The debug form gives the code, the kind and the message quoted
 * and escaped onto one line. The display form gives the message, followed by the os error code
 * when there is one. kind_of maps errno values to kind names, with "Uncategorized" for every value
 * it does not list.
 */
#include "companion/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace mz::companion {

namespace {

// Written as the debug form of a string: in quotes, with quotes and backslashes escaped and
// control characters as escapes, so that the rendering stays on one line.
std::string quoted(std::string_view text) {
    // The result always opens and closes with a double quote, even for empty text.
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    // The doubled braces in the format string yield literal braces around the hex
                    // digits.
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<int>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

Error Error::os(int code) {
    // The message is the system's text for the code, and the kind comes from kind_of, so both
    // always match the code.
    return Error(code, kind_of(code), std::system_category().message(code));
}

// No os code, so both renderings take their Custom or plain-text form.
Error Error::custom(std::string_view kind, std::string message) {
    return Error(std::nullopt, kind, std::move(message));
}

std::string_view kind_of(int code) noexcept {
    // Some values share a kind: EPERM and EACCES both read as "PermissionDenied". A value that is
    // not listed falls to "Uncategorized".
    switch (code) {
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case ENOENT:
            return "NotFound";
        case EINTR:
            return "Interrupted";
        case E2BIG:
            return "ArgumentListTooLong";
        case EAGAIN:
            return "WouldBlock";
        case ENOMEM:
            return "OutOfMemory";
        case EBUSY:
            return "ResourceBusy";
        case EEXIST:
            return "AlreadyExists";
        case EXDEV:
            return "CrossesDevices";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case EINVAL:
            return "InvalidInput";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EFBIG:
            return "FileTooLarge";
        case ENOSPC:
            return "StorageFull";
        case ESPIPE:
            return "NotSeekable";
        case EROFS:
            return "ReadOnlyFilesystem";
        case EMLINK:
            return "TooManyLinks";
        case EPIPE:
            return "BrokenPipe";
        case EDEADLK:
            return "Deadlock";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case ENOSYS:
            return "Unsupported";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case ELOOP:
            return "FilesystemLoop";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case ENETDOWN:
            return "NetworkDown";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ECONNRESET:
            return "ConnectionReset";
        case ENOTCONN:
            return "NotConnected";
        case ETIMEDOUT:
            return "TimedOut";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ESTALE:
            return "StaleNetworkFileHandle";
        case EDQUOT:
            return "FilesystemQuotaExceeded";
        default:
            return "Uncategorized";
    }
}

std::string debug_form(const Error& error) {
    // Whether an os code is present chooses the form.
    if (const auto code = error.os_code()) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code, error.kind(),
                           quoted(error.message()));
    }
    // For example, custom("Other", "a\nb") renders as Custom { kind: Other, error: "a\nb" }, with
    // the line feed written as a backslash and n.
    return fmt::format("Custom {{ kind: {}, error: {} }}", error.kind(), quoted(error.message()));
}

std::string display_form(const Error& error) {
    if (const auto code = error.os_code()) {
        // The message is not quoted or escaped here.
        return fmt::format("{} (os error {})", error.message(), *code);
    }
    // Own text is returned as it is, so it may span several lines.
    return error.message();
}

}  // namespace mz::companion
