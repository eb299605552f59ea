#pragma once

#include <any>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/requests.hpp"
#include "bridge/scope.hpp"
#include "fields/fields.hpp"

// The page's operations, one row each: module, name, field reader and handler. The refusal
// surface and the dispatch come from the rows. The rows are fixed when the program is built:
// nothing read at run time turns an operation on. Pure; a table is read-only once made, so any
// thread may read it.
namespace mz::bridge {

// What a handler gets to answer one call: the reply and what the bridge lends the operation
// (bridge/bridge.hpp).
class Call;

// A request that a row's reader made, of the operation's own type, which the row's handler knows.
// Made only by `of`: a type that anything converts to (std::any, or an aggregate of one) would
// make the std::expected that carries it constructible from itself.
class ReadRequest {
  public:
    template <typename T>
    static ReadRequest of(T request) {
        ReadRequest read;
        read.value = std::move(request);
        return read;
    }
    std::any value;

  private:
    ReadRequest() = default;
};

struct OperationRow {
    std::string_view module;  // as the page names it: "fs", "dialog", "window", ...
    std::string_view operation;
    // Reads the call's fields into the operation's request and checks its scope; the failure is
    // the reader's or the scope's text. Empty for an operation that the build names but refuses.
    std::function<std::expected<ReadRequest, std::string>(fields::FieldReader&, const WriteGrants&)>
        read;
    // Runs the request that `read` made, on the main thread. Empty for an offered operation that
    // the shell does not provide on this platform.
    std::function<void(Call&, std::any& request)> handle;
};

// The scope of an operation on a path, an address, a program or a link (bridge/requests.hpp).
template <typename T>
using ScopeCheck = std::expected<void, std::string> (*)(const T&, const WriteGrants&);

// An offered operation: `read` makes its request from the fields, `scope` (if any) checks it, and
// `handle` runs it and answers through the call's reply.
template <typename T>
OperationRow offer(std::string_view module, std::string_view operation,
                   T (*read)(fields::FieldReader&),
                   std::type_identity_t<std::function<void(Call&, T)>> handle,
                   ScopeCheck<T> scope = nullptr) {
    OperationRow row{module, operation, {}, {}};
    row.read = [read, scope](fields::FieldReader& fields,
                             const WriteGrants& grants) -> std::expected<ReadRequest, std::string> {
        T request = read(fields);
        if (fields.error()) return std::unexpected(*fields.error());
        if (scope != nullptr) {
            if (auto allowed = scope(request, grants); !allowed) {
                return std::unexpected(std::move(allowed.error()));
            }
        }
        return ReadRequest::of(std::move(request));
    };
    if (handle) {
        row.handle = [handle = std::move(handle)](Call& call, std::any& request) {
            handle(call, std::move(*std::any_cast<T>(&request)));
        };
    }
    return row;
}

// An operation that the build names and refuses, whatever its fields.
inline OperationRow refuse(std::string_view module, std::string_view operation) {
    return {module, operation, {}, {}};
}

struct Offered {
    const OperationRow* row;
};
struct ModuleAbsent {};
struct NotAllowed {};
using Lookup = std::variant<Offered, ModuleAbsent, NotAllowed>;

struct SurfaceEntry {
    std::string_view module;
    std::string_view operation;
    bool offered;
};

class OperationTable {
  public:
    explicit OperationTable(std::vector<OperationRow> rows);

    // A module without a row (the operating-system, command-line, global-shortcut and clipboard
    // modules among them) is absent; an operation of a present module without an offered row,
    // named or not, is not allowed.
    Lookup look_up(std::string_view module, std::string_view operation) const;

    // Every operation that the rows name, offered and refused, in the rows' order.
    std::span<const SurfaceEntry> surface() const { return surface_; }

  private:
    std::vector<OperationRow> rows_;
    std::vector<SurfaceEntry> surface_;
};

}  // namespace mz::bridge
