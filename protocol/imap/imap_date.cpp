// Date-time formatting and parsing for IMAP, without the C library's locale
// or time zone state: calendar arithmetic on days since the epoch.

#include "protocol/imap/imap_date.h"

#include <array>
#include <cstdio>

namespace postbox::imap {

namespace {

constexpr std::array<const char*, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

struct Civil {
    int year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil. Years are counted from 1 March, which puts the leap day at the
// very end and lets one formula serve all months.
Civil civilFromDays(Day z)
{
    // Moves day 0 from 1 January 1970 to 1 March of year 0. For z = 0 the steps below give era 4,
    // doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
    z += 719468;
    // 146097 is the number of days in 400 years. Subtracting 146096 from a negative z makes the
    // division round down, so doe stays within 0 to 146096.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one.
    return {static_cast<int>(y + (m <= 2)), m, d};
}

std::optional<unsigned> monthOf(std::string_view name)
{
    if (name.size() != 3)
        return std::nullopt;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        bool same = true;
        // Setting bit 0x20 folds ASCII letters to lower case, so "JUL" and "jul" both match.
        for (int k = 0; k < 3; ++k)
            same = same && ((name[k] | 0x20) == (kMonths[i][k] | 0x20));
        if (same)
            return i + 1;
    }
    return std::nullopt;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    // Only plain digits pass, with no sign or space. Callers ask for at most four, so value cannot
    // overflow.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

unsigned daysInMonth(int year, unsigned month)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// "d-Mon-yyyy" or "dd-Mon-yyyy" at the start of text; returns the length used.
std::size_t parseDay(std::string_view text, int& year, unsigned& month, unsigned& day)
{
    // The day has one or two digits, so the dash must be at position 1 or 2.
    std::size_t dash = text.find('-');
    if (dash == 0 || dash > 2 || dash == std::string_view::npos)
        return 0;
    int d = 0;
    if (!digits(text, 0, dash, d))
        return 0;
    auto m = monthOf(text.substr(dash + 1, 3));
    // The length is tested before the second dash is read. For "17-Jul-1996" dash is 2 and the
    // whole takes 11 characters; text after it is left to the caller.
    if (!m || text.size() < dash + 9 || text[dash + 4] != '-')
        return 0;
    int y = 0;
    // Refuses days the month lacks: 29-Feb-1900 fails, 29-Feb-2000 passes. The outputs are written
    // only after this.
    if (!digits(text, dash + 5, 4, y) || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, *m))
        return 0;
    year = y;
    month = *m;
    day = static_cast<unsigned>(d);
    return dash + 9;
}

} // namespace

// Expects a month from 1 to 12. For 1 January 1970 the year becomes 1969, doy 306 and doe 135080,
// and the result is 0.
Day daysFromCivil(int year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

Day dayOf(std::time_t moment, int offsetMinutes)
{
    long long local = static_cast<long long>(moment) + offsetMinutes * 60LL;
    long long day = local / 86400;
    // Division rounds toward zero, so times before 1970 need a step down: -1 second gives day 0
    // with remainder -1, hence day -1.
    if (local % 86400 < 0)
        --day;
    return static_cast<Day>(day);
}

std::string formatDateTime(std::time_t moment, int offsetMinutes)
{
    long long local = static_cast<long long>(moment) + offsetMinutes * 60LL;
    Day day = dayOf(moment, offsetMinutes);
    // Lies within 0 to 86399, even before 1970, because dayOf rounds down.
    long long second = local - static_cast<long long>(day) * 86400;
    Civil c = civilFromDays(day);
    int offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[96];
    // A one-digit day is padded with a space. The sign is printed apart from the absolute offset:
    // moment 0 at -90 minutes gives "31-Dec-1969 22:30:00 -0130".
    std::snprintf(text, sizeof text, "%2u-%s-%04d %02lld:%02lld:%02lld %c%02d%02d", c.day, kMonths[c.month - 1],
                  c.year, second / 3600, second / 60 % 60, second % 60, offsetMinutes < 0 ? '-' : '+',
                  offset / 60, offset % 60);
    return text;
}

std::string formatLocalDateTime(std::time_t moment)
{
    std::tm local{};
    localtime_r(&moment, &local);
    // Uses the offset in force at that moment, so summer time follows the date being formatted,
    // not today's.
    return formatDateTime(moment, static_cast<int>(local.tm_gmtoff / 60));
}

std::optional<DateTime> parseDateTime(std::string_view text)
{
    // Accepts the space that formatDateTime puts before a one-digit day.
    if (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int year = 0;
    unsigned month = 0, day = 0;
    std::size_t at = parseDay(text, year, month, day);
    // After the date come exactly 15 characters, as in " 02:44:25 -0700". The length is tested
    // first, so the fixed positions can be read.
    if (at == 0 || text.size() != at + 15 || text[at] != ' ' || text[at + 3] != ':' || text[at + 6] != ':' ||
        text[at + 9] != ' ' || (text[at + 10] != '+' && text[at + 10] != '-'))
        return std::nullopt;
    int hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (!digits(text, at + 1, 2, hour) || !digits(text, at + 4, 2, minute) || !digits(text, at + 7, 2, second) ||
        !digits(text, at + 11, 2, zoneHours) || !digits(text, at + 13, 2, zoneMinutes) || hour > 23 ||
        minute > 59 || second > 60 || zoneMinutes > 59)
        return std::nullopt;
    int offset = (zoneHours * 60 + zoneMinutes) * (text[at + 10] == '-' ? -1 : 1);
    long long local = static_cast<long long>(daysFromCivil(year, month, day)) * 86400 + hour * 3600 + minute * 60 +
                      second;
    // Local time less its offset is UTC: "01-Jan-1970 01:00:00 +0100" gives local 3600, offset 60
    // and moment 0.
    return DateTime{static_cast<std::time_t>(local - offset * 60LL), offset};
}

std::optional<Day> parseSearchDate(std::string_view text)
{
    int year = 0;
    unsigned month = 0, day = 0;
    if (parseDay(text, year, month, day) != text.size())
        return std::nullopt;
    return daysFromCivil(year, month, day);
}

} // namespace postbox::imap
