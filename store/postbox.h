#pragma once
// One local user's mail drop: name, password verifier, descriptive texts, the
// index file that lists its messages, and the numbered view a POP3 session works on.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "store/mail_entry.h"

namespace postbox {

class Postbox {
public:
    // password is in the stored form: empty (none) or the output of hashPassword.
    Postbox(std::string name, std::string password, std::string fullName, std::string emailAddress,
            std::string indexPath);

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    const std::string& fullName() const { return fullName_; }
    const std::string& emailAddress() const { return emailAddress_; }
    const std::string& indexPath() const { return indexPath_; }
    void setFullName(std::string text) { fullName_ = std::move(text); }
    void setEmailAddress(std::string text) { emailAddress_ = std::move(text); }

    // Stores hashPassword(text), or nothing (no password) when text is empty.
    void setPassword(const std::string& text);
    // True when there is no password, or when text is the stored password.
    bool checkPassword(const std::string& text) const;

    // The entries, the one added last first.
    std::list<MailEntry>& entries() { return entries_; }
    const std::list<MailEntry>& entries() const { return entries_; }

    bool indexUsable() const { return indexUsable_; }
    bool inSession() const { return inSession_; }

    // Puts a new entry first; false (nothing changes) while the index is not usable.
    bool addEntry(std::string sender, std::string mailFilePath, std::int32_t receivedTime,
                  MailEntryState state = MailEntryState::Present);
    // Reads the index file; false only while a POP3 session holds the postbox.
    bool loadIndex();
    // Replaces the index file atomically with the entries that are not Deleted;
    // entries marked by the POP3 session in progress are written as Present.
    // False when the index is not usable or the file cannot be created; a
    // failure while writing raises FileError and leaves the previous file as it was.
    bool saveIndex();

    // ---- session view (POP3); messages are numbered from 1 ----
    // Takes the postbox for one session and numbers its Present entries whose
    // mail file exists; the paths of those that are missing go into missing.
    bool openSession(std::vector<std::string>* missing = nullptr);
    bool closeSession();
    int presentCount() const;
    // File length plus 2; 0 outside the view. Raises FileError when the file cannot be opened.
    std::uint64_t messageSize(int n) const;
    std::uint64_t presentSize() const;
    MailEntry* messageEntry(int n) const;
    bool isUnavailable(int n) const;
    void markDeleted(int n);
    void unmarkDeleted(int n);
    void unmarkAll();
    int sessionCount() const { return static_cast<int>(sessionView_.size()); }

    // The window's tree item for this postbox; set and read only by the window.
    void* treeItem = nullptr;

private:
    std::string name_;
    std::string password_;
    std::string fullName_;
    std::string emailAddress_;
    std::string indexPath_;
    std::list<MailEntry> entries_;
    bool indexUsable_ = false;
    bool inSession_ = false;
    std::vector<MailEntry*> sessionView_;
};

}  // namespace postbox
