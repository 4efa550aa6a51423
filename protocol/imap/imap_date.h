#pragma once
// IMAP's date forms: the date-time of INTERNALDATE and APPEND
// ("17-Jul-1996 02:44:25 -0700") and the plain date of SEARCH ("1-Feb-1994").

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace postbox::imap {

// The date-time of a moment as seen at the given offset from UTC in minutes,
// without quotes; the day is padded with a space to two characters.
std::string formatDateTime(std::time_t moment, int offsetMinutes);
// The same at the machine's local time zone offset for that moment.
std::string formatLocalDateTime(std::time_t moment);

struct DateTime {
    std::time_t moment = 0; // seconds since the epoch, UTC
    int offsetMinutes = 0;
};
// Parses a date-time as APPEND takes it (day one or two digits, or space-padded).
std::optional<DateTime> parseDateTime(std::string_view text);

// A calendar day as days since 1970-01-01.
using Day = long;
// Parses a SEARCH date: day "-" month name "-" four-digit year.
std::optional<Day> parseSearchDate(std::string_view text);
// The day a moment falls on at the given offset from UTC.
Day dayOf(std::time_t moment, int offsetMinutes);
Day daysFromCivil(int year, unsigned month, unsigned day);

} // namespace postbox::imap
