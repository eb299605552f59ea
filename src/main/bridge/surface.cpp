/*
 * Keeps the build's operation rows and answers, for a module and operation name, whether the call
 * is offered, refused or of an absent module. The constructor derives one surface entry per row,
 * in the rows' order; a row counts as offered when it has a reader.
 */
#include "bridge/surface.hpp"

#include <algorithm>

namespace mz::bridge {

OperationTable::OperationTable(std::vector<OperationRow> rows) : rows_(std::move(rows)) {
    surface_.reserve(rows_.size());
    for (const OperationRow& row : rows_) {
        surface_.push_back({row.module, row.operation, static_cast<bool>(row.read)});
    }
}

// A module counts as present if any row names it, refused rows included, so a module whose rows
// are all refused answers NotAllowed, not ModuleAbsent.
Lookup OperationTable::look_up(std::string_view module, std::string_view operation) const {
    const bool present = std::ranges::any_of(
        rows_, [module](const OperationRow& row) { return row.module == module; });
    if (!present) return ModuleAbsent{};
    const auto row = std::ranges::find_if(rows_, [&](const OperationRow& r) {
        return r.module == module && r.operation == operation;
    });
    if (row == rows_.end() || !row->read) return NotAllowed{};
    // Points into rows_, which is set only by the constructor, so the pointer lasts as long as the
    // table. With duplicate rows, the first one wins.
    return Offered{&*row};
}

}  // namespace mz::bridge
