/*
 * Parses an RFC 3339 date-time in two passes and formats a DateTime for the update offer. A Reader
 * cursor walks the text once: the table of fields drives the date and time, and fixed steps handle
 * the fraction and the offset. Only after the whole text is consumed are the values range-checked,
 * with chrono's calendar deciding which days are valid and where a leap second may fall.
 * format_offer_date works on any DateTime, parsed or not.
 */
#include "update/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace mz::update {
namespace {

// Cursor over the text. Each method either consumes what it accepts or leaves the position at the
// failure, so literal_error can point at it.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Reads exactly `count` ASCII digits as a decimal number. A sign, a space or too few
    // characters left fail with the component's name. "0930" with count 4 gives 930.
    std::expected<int, std::string> digits(std::size_t count, std::string_view component) {
        if (text_.size() - pos_ < count) return std::unexpected(could_not_parse(component));
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::unexpected(could_not_parse(component));
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    // Consumes one character when it is any of `accepted`, so "Tt" takes either case. On a
    // mismatch the position does not move.
    bool literal(std::string_view accepted) {
        if (pos_ < text_.size() && accepted.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string literal_error() const {
        if (pos_ >= text_.size()) return "unexpected end of input";
        return fmt::format("unexpected character at index {}", pos_);
    }

    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at_end() const { return pos_ == text_.size(); }

    // One or more digits; returns nanoseconds, digits beyond the ninth ignored.
    std::expected<std::uint32_t, std::string> fraction() {
        std::uint32_t value = 0;
        std::size_t n = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (n < 9) value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
            ++n;
            ++pos_;
        }
        if (n == 0) return std::unexpected(could_not_parse("subsecond"));
        // Scales the kept digits up to nine places: ".5" reads 5, and eight multiplications give
        // 500000000 ns.
        for (; n < 9; ++n) value *= 10;
        return value;
    }

    static std::string could_not_parse(std::string_view component) {
        return fmt::format("the '{}' component could not be parsed", component);
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string out_of_range(std::string_view component) {
    return fmt::format("the '{}' component is out of range", component);
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Reader r(text);
    DateTime t;
    struct Field {
        int* value;
        std::size_t width;
        std::string_view name;
        std::string_view separator;  // what must follow; empty: nothing
    };
    // Each field is read at its fixed width and then its separator is checked. "second" has no
    // separator because the fraction and offset that follow have their own rules.
    const Field date_time[] = {{&t.year, 4, "year", "-"},     {&t.month, 2, "month", "-"},
                               {&t.day, 2, "day", "Tt"},      {&t.hour, 2, "hour", ":"},
                               {&t.minute, 2, "minute", ":"}, {&t.second, 2, "second", ""}};
    for (const Field& f : date_time) {
        auto v = r.digits(f.width, f.name);
        if (!v) return std::unexpected(v.error());
        *f.value = *v;
        if (!f.separator.empty() && !r.literal(f.separator))
            return std::unexpected(r.literal_error());
    }
    if (r.literal(".")) {
        auto ns = r.fraction();
        if (!ns) return std::unexpected(ns.error());
        t.nanosecond = *ns;
    }
    if (!r.literal("Zz")) {
        // The sign is looked at before literal consumes it. "-05:30" gives 5*3600 + 30*60 = 19800,
        // stored as -19800.
        int sign = r.peek('-') ? -1 : 1;
        if (!r.literal("+-")) return std::unexpected(Reader::could_not_parse("offset hour"));
        auto oh = r.digits(2, "offset hour");
        if (!oh) return std::unexpected(oh.error());
        if (!r.literal(":")) return std::unexpected(r.literal_error());
        auto om = r.digits(2, "offset minute");
        if (!om) return std::unexpected(om.error());
        // Offset ranges are checked only after both parts have parsed, so a malformed offset
        // reports its syntax error first.
        if (*oh > 23) return std::unexpected(out_of_range("offset hour"));
        if (*om > 59) return std::unexpected(out_of_range("offset minute"));
        t.offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
    if (!r.at_end()) return std::unexpected(std::string("unexpected trailing characters"));

    // Checked before the date is built, so a bad month is named as such; otherwise date.ok() would
    // report it as a bad day.
    if (t.month < 1 || t.month > 12) return std::unexpected(out_of_range("month"));
    using namespace std::chrono;
    const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)},
                              day{static_cast<unsigned>(t.day)}};
    if (!date.ok()) return std::unexpected(out_of_range("day"));
    if (t.hour > 23) return std::unexpected(out_of_range("hour"));
    if (t.minute > 59) return std::unexpected(out_of_range("minute"));
    // A ":60" is kept only if the local minute, moved to UTC by subtracting the offset, is 23:59
    // on a month's last day. For "1990-12-31T15:59:60-08:00", 15:59 plus 480 minutes is 23:59 on
    // 31 December, so it is accepted and stored as 15:59:59.999999999 with the offset unchanged.
    if (t.second == 60) {
        const sys_time<minutes> utc =
            sys_days(date) + hours(t.hour) + minutes(t.minute) - minutes(t.offset_seconds / 60);
        const sys_days utc_day = floor<days>(utc);
        const year_month_day utc_date(utc_day);
        const year_month_day_last month_end(utc_date.year(), month_day_last(utc_date.month()));
        if (utc - utc_day != hours(23) + minutes(59) || utc_date.day() != month_end.day())
            return std::unexpected(out_of_range("second"));
        t.second = 59;
        t.nanosecond = 999'999'999;
    } else if (t.second > 59) {
        return std::unexpected(out_of_range("second"));
    }
    return t;
}

std::string format_offer_date(const DateTime& t) {
    // Trailing zeros of the nine-digit fraction are trimmed but one digit is kept: 500000000 ns
    // becomes "5", and 0 becomes "0".
    std::string fraction = fmt::format("{:09}", t.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // Sign and magnitude are split so -19800 prints as "-05:30:00".
    int offset = std::abs(t.offset_seconds);
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", t.year, t.month,
                       t.day, t.hour, t.minute, t.second, fraction,
                       t.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60,
                       offset % 60);
}

}  // namespace mz::update
