#pragma once
// One IMAP connection: its state (not authenticated, authenticated,
// selected), the command tables of each state, and the handlers. The
// handlers live in the files named after their commands; this class holds
// what they share.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/event.h"
#include "platform/socket.h"
#include "protocol/connection.h"
#include "protocol/imap/imap_args.h"
#include "protocol/imap/imap_parser.h"
#include "protocol/imap/imap_selected.h"

namespace postbox {

class ImapMailbox;
class ServerContext;

class ImapSession {
public:
    ImapSession(int socket, ServerContext& context, const SessionTls& tls);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    bool run();
    void refuseAfterError();

    enum class State { NotAuthenticated, Authenticated, Selected, Logout };
    using Handler = void (ImapSession::*)(const std::string& tag, ImapArgs& args);
    struct Command {
        const char* name;
        Handler handler;
    };

private:
    // ---- input and output (imap_session.cpp) ----
    enum class Read { Command, Closed, Failed };
    Read readCommand(imap::ParsedCommand& command);
    // Gives the parser what was received; whether it took any of it.
    bool feedParser();
    // Receives more bytes into in_; false when the connection ended, timed out or the gateway stops.
    bool receiveMore(std::chrono::milliseconds wait);
    void dispatch(const imap::ParsedCommand& command);
    bool startSessionTlsOnly();
    Handler find(const std::string& name) const;
    void untagged(std::string_view text);
    void ok(const std::string& tag, std::string_view text = {});
    void no(const std::string& tag, std::string_view text);
    void bad(const std::string& tag, std::string_view text);
    bool flush();
    std::string capabilities() const;
    // Untagged news of the selected folder; expunges only where allowed.
    void refreshSelected(bool allowExpunge);
    bool stopping() const;
    imap::ParserLimits parserLimits() const;

    // ---- any state (imap_session.cpp) ----
    void onCapability(const std::string& tag, ImapArgs& args);
    void onNoop(const std::string& tag, ImapArgs& args);
    void onLogout(const std::string& tag, ImapArgs& args);
    void onId(const std::string& tag, ImapArgs& args);

    // ---- not authenticated (imap_login.cpp) ----
    void onStartTls(const std::string& tag, ImapArgs& args);
    void onLogin(const std::string& tag, ImapArgs& args);
    void onAuthenticate(const std::string& tag, ImapArgs& args);
    bool clearTextRefused() const;
    void logIn(const std::string& tag, const std::string& name, const std::string& password);
    std::optional<std::string> readSaslResponse();

    // ---- authenticated (imap_folder_commands.cpp, imap_list.cpp) ----
    void onNamespace(const std::string& tag, ImapArgs& args);
    void onEnable(const std::string& tag, ImapArgs& args);
    void onCreate(const std::string& tag, ImapArgs& args);
    void onDelete(const std::string& tag, ImapArgs& args);
    void onRename(const std::string& tag, ImapArgs& args);
    void renameInbox(const std::string& tag, const std::string& target);
    // OK (the other sessions told) for a folder change made, else its NO.
    void answerFolderChange(const std::string& tag, FolderResult result);
    void onSubscribe(const std::string& tag, ImapArgs& args);
    void onUnsubscribe(const std::string& tag, ImapArgs& args);
    void onList(const std::string& tag, ImapArgs& args);
    void onLsub(const std::string& tag, ImapArgs& args);
    void onStatus(const std::string& tag, ImapArgs& args);
    std::string statusItems(const MailFolder& folder, const std::vector<std::string>& items);
    // The folder state, INBOX brought in step first.
    std::optional<MailFolder> openFolder(const std::string& name);

    // ---- select (imap_select.cpp) ----
    void onSelect(const std::string& tag, ImapArgs& args);
    void onExamine(const std::string& tag, ImapArgs& args);
    void select(const std::string& tag, ImapArgs& args, bool readOnly);
    void onCheck(const std::string& tag, ImapArgs& args);
    void onClose(const std::string& tag, ImapArgs& args);
    void onUnselect(const std::string& tag, ImapArgs& args);
    void onExpunge(const std::string& tag, ImapArgs& args);
    void onUid(const std::string& tag, ImapArgs& args);
    void expungeDeleted(const std::optional<std::vector<std::uint32_t>>& only);

    // ---- messages (imap_fetch.cpp, imap_store.cpp, imap_copy.cpp, imap_search.cpp, imap_append.cpp, imap_idle.cpp) ----
    void onFetch(const std::string& tag, ImapArgs& args) { fetch(tag, args, false); }
    void onStore(const std::string& tag, ImapArgs& args) { store(tag, args, false); }
    void onCopy(const std::string& tag, ImapArgs& args) { copy(tag, args, false, false); }
    void onMove(const std::string& tag, ImapArgs& args) { copy(tag, args, false, true); }
    void onSearch(const std::string& tag, ImapArgs& args) { search(tag, args, false); }
    void fetch(const std::string& tag, ImapArgs& args, bool byUid);
    void store(const std::string& tag, ImapArgs& args, bool byUid);
    void copy(const std::string& tag, ImapArgs& args, bool byUid, bool move);
    void search(const std::string& tag, ImapArgs& args, bool byUid);
    void onAppend(const std::string& tag, ImapArgs& args);
    void onIdle(const std::string& tag, ImapArgs& args);
    // The view's messages a set names (by sequence number or UID), in order.
    std::optional<std::vector<std::uint32_t>> indexesOf(const std::string& set, bool byUid) const;
    std::uint32_t appendToInbox(const std::string& served, const std::string& flags, std::int64_t date);
    // COPY or MOVE into INBOX, all or nothing: each source's UID and its
    // copy's into pairs; the tagged NO text when nothing was copied or moved.
    const char* moveIntoInbox(const MailFolder& from, const std::vector<std::uint32_t>& uids, bool move,
                              std::vector<UidPair>& pairs);

    static const Command kAnyState[];
    static const Command kNotAuthenticated[];
    static const Command kAuthenticated[];
    static const Command kSelected[];

    ServerContext& context_;
    Connection connection_;
    bool implicitTls_;
    const PeerAddress peer_;
    State state_ = State::NotAuthenticated;
    std::string in_;   // received, not yet given to the parser
    std::string out_;  // replies gathered for one send
    imap::CommandParser parser_;
    std::shared_ptr<ImapMailbox> mailbox_;
    std::optional<SelectedView> selected_;
    bool condstore_ = false;
    bool qresync_ = false;
    int loginFailures_ = 0;
    bool sendFailed_ = false;
    std::chrono::milliseconds commandWait_;
    AutoResetEvent changed_;  // set when the logged-in postbox changes
};

}  // namespace postbox
