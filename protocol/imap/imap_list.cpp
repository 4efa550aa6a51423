// LIST (with its selection and return options, LIST-STATUS and the
// special-use attributes) and LSUB.

#include <set>
#include <vector>

#include "protocol/imap/imap_folder_name.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// Whether name matches the pattern: "*" takes anything, "%" anything but the
// separator. Worked out position by position, so that no pattern of many
// wildcards costs more than its length times the name's.
bool matches(const std::string& pattern, const std::string& name)
{
    // can[j]: the pattern so far matches the name's first j bytes.
    std::vector<char> can(name.size() + 1, 0);
    // An empty pattern matches just the empty prefix.
    can[0] = 1;
    for (char p : pattern) {
        std::vector<char> next(name.size() + 1, 0);
        if (p == '*' || p == '%') {
            for (std::size_t j = 0; j <= name.size(); ++j) {
                // A wildcard either takes nothing (can[j]) or takes one more byte after a prefix
                // it already reached (next[j - 1]), which is why j must run upwards. For "a%" and
                // "a/b", can[1] is set after "a"; next[1] follows from it, but next[2] stays 0 at
                // the "/", and so does next[3]: no match. With "a*" all three are set.
                if (can[j])
                    next[j] = 1;
                else if (j > 0 && next[j - 1] && (p == '*' || name[j - 1] != kFolderSeparator))
                    next[j] = 1;
            }
        } else {
            // A plain byte lengthens a matched prefix by one; next[0] stays 0, since the pattern
            // can no longer match an empty prefix.
            for (std::size_t j = 1; j <= name.size(); ++j)
                next[j] = can[j - 1] && name[j - 1] == p;
        }
        can.swap(next);
    }
    return can[name.size()] != 0;
}

bool matchesAny(const std::vector<std::string>& patterns, const std::string& name)
{
    // For the name INBOX, "inbox*" is tried as "INBOX*"; other names are compared byte for byte.
    // The substr(5) cannot throw, as the comparison has shown the pattern to be at least five
    // bytes long.
    for (const auto& pattern : patterns) {
        // INBOX matches in any case.
        const std::string candidate = name == kInboxName && upperCase(pattern.substr(0, 5)) == kInboxName
                                          ? std::string(kInboxName) + pattern.substr(5)
                                          : pattern;
        if (matches(candidate, name))
            return true;
    }
    return false;
}

struct ListOptions {
    bool subscribedOnly = false;
    bool specialUseOnly = false;
    // Set by RETURN (SUBSCRIBED), and also by selecting on SUBSCRIBED.
    bool returnSubscribed = false;
    bool returnChildren = true;
    bool returnSpecialUse = true;
    // The items for statusItems, upper-cased; while empty, no STATUS lines are sent.
    std::vector<std::string> status;
    // Set once a selection list is given, even an empty one; it decides whether a level without a
    // folder is shown as \NonExistent or \Noselect.
    bool extended = false;
};

}  // namespace

// Reads the arguments in their fixed order: selection options, reference, one pattern or a list of
// them, RETURN options. Every syntax error is answered before the first untagged line goes out, so
// a BAD never follows half a listing. Then come the existing folders, the levels above them that
// are no folders, and subscriptions whose folder is gone.
void ImapSession::onList(const std::string& tag, ImapArgs& args)
{
    ListOptions options;
    // A reference is a string, so a list in first place can only be the selection options.
    if (const imap::Argument* selection = args.list()) {
        options.extended = true;
        for (const auto& item : selection->items) {
            const std::string word = item.upperAtom();
            if (word == "SUBSCRIBED")
                options.subscribedOnly = options.returnSubscribed = true;
            else if (word == "SPECIAL-USE")
                options.specialUseOnly = true;
            else if (word != "REMOTE" && word != "RECURSIVEMATCH") {
                bad(tag, kSyntax);
                return;
            }
        }
    }
    auto reference = args.astring();
    std::vector<std::string> patterns;
    if (const imap::Argument* many = args.list()) {
        for (const auto& item : many->items)
            if (item.isAString())
                patterns.push_back(item.text);
    } else if (auto one = args.astring()) {
        patterns.push_back(*one);
    }
    if (!reference || patterns.empty()) {
        bad(tag, kSyntax);
        return;
    }
    if (auto word = args.atom()) {
        const imap::Argument* returns = args.list();
        if (*word != "RETURN" || !returns) {
            bad(tag, kSyntax);
            return;
        }
        for (std::size_t i = 0; i < returns->items.size(); ++i) {
            const std::string option = returns->items[i].upperAtom();
            if (option == "SUBSCRIBED") {
                options.returnSubscribed = true;
            } else if (option == "STATUS" && i + 1 < returns->items.size() &&
                       returns->items[i + 1].kind == imap::ArgumentKind::List) {
                // The ++i steps over the list that belongs to STATUS, which would otherwise be
                // read as the next option. STATUS without a list falls through to the BAD below.
                for (const auto& item : returns->items[++i].items)
                    options.status.push_back(item.upperAtom());
            } else if (option != "CHILDREN" && option != "SPECIAL-USE") {
                // CHILDREN and SPECIAL-USE need no switch, as those attributes are written whether
                // asked for or not.
                bad(tag, kSyntax);
                return;
            }
        }
    }
    if (!args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    // Tested before the reference is put in front, so an empty pattern gets the root answer
    // whatever the reference is.
    if (patterns.size() == 1 && patterns[0].empty()) {
        // The hierarchy separator and the root.
        untagged("LIST (\\Noselect) \"/\" \"\"");
        ok(tag);
        return;
    }
    // The reference is plain text in front of the pattern: "Work/" and "%" become "Work/%".
    for (auto& pattern : patterns)
        pattern = *reference + pattern;

    const std::vector<MailFolder> folders = mailbox_->folders().folders();
    const std::set<std::string> subscribed = mailbox_->folders().subscriptions();
    std::set<std::string> names;
    for (const auto& folder : folders)
        names.insert(folder.name);
    for (const auto& folder : folders) {
        if (!matchesAny(patterns, folder.name))
            continue;
        const bool isSubscribed = subscribed.count(folder.name) > 0;
        if ((options.subscribedOnly && !isSubscribed) || (options.specialUseOnly && folder.specialUse.empty()))
            continue;
        std::string attributes;
        const std::string prefix = folder.name + kFolderSeparator;
        // The set is sorted, so one lookup settles it: children exist exactly when the first name
        // not before "Work/" begins with it. With Work, Work-old and Work/a, "-" sorts before "/",
        // so the lookup passes Work-old and lands on Work/a.
        auto below = names.lower_bound(prefix);
        const bool children = below != names.end() && below->compare(0, prefix.size(), prefix) == 0;
        attributes += children ? "\\HasChildren" : "\\HasNoChildren";
        if (options.returnSubscribed && isSubscribed)
            attributes += " \\Subscribed";
        if (!folder.specialUse.empty())
            attributes += " " + folder.specialUse;
        untagged("LIST (" + attributes + ") \"/\" " + folderNameText(folder.name));
        if (!options.status.empty()) {
            // Read anew because openFolder syncs INBOX, so its counters may be newer than those in
            // folders. A folder gone meanwhile gets no STATUS line.
            auto fresh = openFolder(folder.name);
            if (fresh) {
                const std::string line = statusItems(*fresh, options.status);
                if (!line.empty())
                    untagged(line);
            }
        }
    }
    // A level above folders that is no folder itself (its folder was deleted).
    if (!options.subscribedOnly && !options.specialUseOnly) {
        // A folder "a/b/c" without "a" and "a/b" yields both of these; the set keeps a level
        // shared by several folders to one line. Each has a folder below it, hence the fixed
        // \HasChildren.
        std::set<std::string> above;
        for (const auto& name : names)
            for (std::size_t at = name.find(kFolderSeparator); at != std::string::npos;
                 at = name.find(kFolderSeparator, at + 1))
                if (!names.count(name.substr(0, at)))
                    above.insert(name.substr(0, at));
        for (const auto& name : above)
            if (matchesAny(patterns, name))
                untagged(std::string("LIST (") + (options.extended ? "\\NonExistent" : "\\Noselect") +
                         " \\HasChildren) \"/\" " + folderNameText(name));
    }
    // Subscriptions to folders that are gone.
    if (options.subscribedOnly)
        for (const auto& name : subscribed)
            if (!names.count(name) && matchesAny(patterns, name))
                untagged("LIST (\\Subscribed \\NonExistent) \"/\" " + folderNameText(name));
    ok(tag);
}

void ImapSession::onLsub(const std::string& tag, ImapArgs& args)
{
    auto reference = args.astring();
    auto pattern = args.astring();
    if (!reference || !pattern || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    const std::vector<std::string> patterns{*reference + *pattern};
    std::set<std::string> names;
    for (const auto& folder : mailbox_->folders().folders())
        names.insert(folder.name);
    // Goes by the subscriptions, not the folders: a subscribed name whose folder is gone is still
    // listed, marked \Noselect.
    for (const auto& name : mailbox_->folders().subscriptions())
        if (matchesAny(patterns, name))
            untagged(std::string("LSUB (") + (names.count(name) ? "" : "\\Noselect") + ") \"/\" " +
                     folderNameText(name));
    ok(tag);
}

}  // namespace postbox
