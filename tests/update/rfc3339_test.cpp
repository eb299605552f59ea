/*
 * Tests parse_rfc3339 and format_offer_date together: which texts are accepted, what they print
 * as, and the exact reason for each rejection. The printed form has the date, then the hour
 * without a leading zero. Seconds follow with their fraction cut to nine digits, trailing zeros
 * dropped but one digit kept. The offset is printed as a sign with hours, minutes and seconds.
 */
#include "update/rfc3339.hpp"

#include <gtest/gtest.h>

namespace mz::update {
namespace {

// A lowercase t and z are accepted, and -00:00 prints as +00:00:00. A leap second is stored as
// 59.999999999. 00:59:60+01:00 is allowed because it is 23:59:60 UTC on the last day of December.
TEST(Rfc3339, WritesTheOfferDateForm) {
    struct Case {
        std::string_view text;
        std::string_view date;
    };
    const Case cases[] = {
        {"2025-03-01T09:30:00Z", "2025-03-01 9:30:00.0 +00:00:00"},
        {"2025-03-01t09:30:00z", "2025-03-01 9:30:00.0 +00:00:00"},
        {"2025-03-01T00:00:05.500Z", "2025-03-01 0:00:05.5 +00:00:00"},
        {"2025-03-01T23:59:59.123456789+02:00", "2025-03-01 23:59:59.123456789 +02:00:00"},
        {"2025-03-01T12:00:00.1234567891234-05:30", "2025-03-01 12:00:00.123456789 -05:30:00"},
        {"2024-02-29T10:00:00-00:00", "2024-02-29 10:00:00.0 +00:00:00"},
        {"0001-01-01T01:02:03.000100+23:59", "0001-01-01 1:02:03.0001 +23:59:00"},
        // A leap second where one can be: at 23:59:60 UTC on a month's last day.
        {"2016-12-31T23:59:60Z", "2016-12-31 23:59:59.999999999 +00:00:00"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01 0:59:59.999999999 +01:00:00"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error();
        EXPECT_EQ(format_offer_date(*t), c.date) << c.text;
    }
}

// Months need two digits, and 2025 has no 29 February. The separator must be T, at index 10. Hour
// 24 is refused, and second 60 is refused at 09:30 UTC, where no leap second can fall. A dot needs
// digits after it, the offset is required and needs its colon, and nothing may follow it.
TEST(Rfc3339, GivesTheReasonForTextsThatDoNotParse) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    const Case cases[] = {
        {"", "the 'year' component could not be parsed"},
        {"2025-3-01T09:30:00Z", "the 'month' component could not be parsed"},
        {"2025-13-01T09:30:00Z", "the 'month' component is out of range"},
        {"2025-02-29T09:30:00Z", "the 'day' component is out of range"},
        {"2025-03-01 09:30:00Z", "unexpected character at index 10"},
        {"2025-03-01T24:00:00Z", "the 'hour' component is out of range"},
        {"2025-03-01T09:60:00Z", "the 'minute' component is out of range"},
        {"2025-03-01T09:30:60Z", "the 'second' component is out of range"},
        {"2025-03-01T09:30:00.Z", "the 'subsecond' component could not be parsed"},
        {"2025-03-01T09:30:00", "the 'offset hour' component could not be parsed"},
        {"2025-03-01T09:30:00+24:00", "the 'offset hour' component is out of range"},
        {"2025-03-01T09:30:00+01:60", "the 'offset minute' component is out of range"},
        {"2025-03-01T09:30:00+0100", "unexpected character at index 22"},
        {"2025-03-01T09:30:00Zjunk", "unexpected trailing characters"},
        {"2025-03-01T09:30", "unexpected end of input"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error(), c.reason) << c.text;
    }
}

}  // namespace
}  // namespace mz::update
