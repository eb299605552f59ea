#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// RFC 3339 date-times as update documents give them, and the text form the update offer shows.
// Plain values; any thread.
namespace mz::update {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A whole RFC 3339 date-time ("T" or "t", "Z" or "z" or a numeric offset). Fractions beyond
// nanoseconds are cut off. A leap second (":60") is accepted where one may occur, at 23:59 UTC
// on the last day of a month, and kept as the last representable instant before it.
// The error is the reason, for example "the 'month' component is out of range".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// "2025-03-01 9:30:00.0 +00:00:00": the hour without leading zero, the fraction without trailing
// zeros but with at least one digit, the offset with sign and seconds.
std::string format_offer_date(const DateTime& t);

}  // namespace mz::update
