// APPEND, with a flag list and a date, answered with APPENDUID once the
// message is durable.

#include <ctime>

#include "protocol/imap/imap_flags.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "store/stored_form.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// "dd-Mon-yyyy hh:mm:ss +zzzz" (the day may have one digit after a blank).
std::optional<std::int64_t> parseDateTime(const std::string& text)
{
    static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    char month[4] = {};
    char sign = 0;
    if (std::sscanf(text.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d", &day, month, &year, &hour, &minute, &second, &sign,
                    &zone) != 8 ||
        (sign != '+' && sign != '-'))
        return std::nullopt;
    int monthIndex = -1;
    for (int i = 0; i < 12; ++i)
        if (upperCase(month) == months[i])
            monthIndex = i;
    if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = monthIndex;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::int64_t offset = ((zone / 100) * 60 + zone % 100) * 60;
    return static_cast<std::int64_t>(timegm(&tm)) - (sign == '+' ? offset : -offset);
}

}  // namespace

void ImapSession::onAppend(const std::string& tag, ImapArgs& args)
{
    auto name = args.astring();
    std::set<std::string> flags;
    if (const imap::Argument* list = args.list()) {
        auto taken = storableFlags(list->items);
        if (!taken) {
            bad(tag, kSyntax);
            return;
        }
        flags = *taken;
    }
    std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
    const imap::Argument* next = args.peek();
    if (next && next->kind == imap::ArgumentKind::Quoted) {
        auto parsed = parseDateTime(next->text);
        if (!parsed) {
            bad(tag, "Invalid date-time");
            return;
        }
        date = *parsed;
        args.next();
    }
    const imap::Argument* message = args.next();
    if (!name || !message || message->kind != imap::ArgumentKind::Literal || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    auto folder = mailbox_->folders().folder(upperCase(*name) == kInboxName ? std::string(kInboxName) : *name);
    if (!folder) {
        no(tag, "[TRYCREATE] No such folder");
        return;
    }
    const std::string flagText = joinFlags(flags);
    std::uint32_t uid = 0;
    if (folder->isInbox())
        uid = appendToInbox(message->text, flagText, date);
    else
        uid = mailbox_->folders().append(folder->id, storedFromServed(message->text), flagText, date);
    if (uid == 0) {
        no(tag, kAppendFailed);
        return;
    }
    mailbox_->announce(context_);
    refreshSelected(true);
    ok(tag, "[APPENDUID " + std::to_string(folder->uidValidity) + " " + std::to_string(uid) + "] Appended");
}

}  // namespace postbox
