#pragma once
// The one step that stores a message, whichever road brought it (the SMTP
// receiver, or the collector that fetches from the provider):
//
//     MailDelivery delivery(context);
//     if (delivery.begin() != MailDelivery::Start::Ready)
//         ...refuse (the reason is logged already)...
//     ...write the message bytes into delivery.file()...
//     switch (delivery.deliver(sender, recipients)) {
//     case DeliveryResult::Linked:      ...acknowledge (SMTP 250, delete on the provider)...
//     case DeliveryResult::NotLinked:   ...refuse: listed nowhere, the file is gone...
//     case DeliveryResult::StillListed: ...refuse: a postbox lists it still, the file stays...
//     }
//
// begin() makes the next mail file under the directory lock (after the check
// of the free space the options keep); deliver() links the finished file into
// the postboxes its recipients name, appends the new entries to the index
// logs, waits for one flush of the mail file, its folder and the logs (shared
// with other deliveries waiting at the same time), then posts NotifyMailAdded
// for each link. A refused delivery is taken back whole: the index logs it
// appended to are cut back to their length before it, and every postbox it
// touched gets NotifyPostboxChanged. The directory lock is taken only inside
// these two calls, never while the caller writes the bytes. Whatever does not
// end in Linked (a failure, an exception, a delivery object destroyed before
// deliver) leaves no mail file behind, unless a postbox still lists it.
//
// Every log line of the delivery is logged here: the refusals of begin(), and
// "Mail received from <sender>" once per message at the start of deliver().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace postbox {

class ServerContext;
class Postbox;
class GroupSync;

namespace delivery {
inline constexpr const char* kLogReceived = "Mail received from ";
inline constexpr const char* kLogNoStorage = "Mail refused: Insufficient system storage";
inline constexpr const char* kLogCreateFailed = "Error creating data file.  Mail refused";
inline constexpr const char* kLogFailed = "An error occured while receiving mail.  Mail refused";
inline constexpr const char* kLogNoDefault =
    "Default postbox is not defined. The following mail file may not be linked to a postbox ";
// Followed by the postbox's name.
inline constexpr const char* kLogIndexUnusable = "Mail refused: no new mail can be listed in postbox ";
inline constexpr const char* kLogIndexNotSaved = "Mail refused: the index file could not be saved for postbox ";
}  // namespace delivery

// The name of the postbox a recipient names: the local part of its path, for
// an SMTP path ("<fred@x>", "<@relay:fred@x>", "<\"fred\"@x>", "<fred >",
// "<fred> NOTIFY=NEVER", "<Postmaster>") and a header address
// ("fred@office.example") alike. The path is what stands inside the first
// "<" (the whole text without one); a source route is dropped, quotes and
// their escapes are removed, and the name ends at the domain's "@", at ">"
// or at a blank. Looked up with PostboxDirectory::find, which ignores case.
std::string postboxNameOf(const std::string& recipient);

enum class DeliveryResult {
    Linked,      // listed wherever it goes, and durable with every link
    NotLinked,   // listed nowhere; the mail file is removed
    // A failure, but a postbox lists it still, its log and index both refusing
    // to let go of it (in practice only after a failed flush of a disk in
    // doubt); the file stays with it.
    StillListed
};

class MailDelivery {
public:
    enum class Start {
        Ready,        // file() is open for writing, empty
        NoStorage,    // less free space than the options keep; logged ("452 Insufficient system storage")
        CreateFailed  // no mail file could be made; logged ("451 Error on local file system")
    };

    explicit MailDelivery(ServerContext& context);
    // Removes the mail file unless deliver() linked it or a postbox still lists it.
    ~MailDelivery();
    MailDelivery(const MailDelivery&) = delete;
    MailDelivery& operator=(const MailDelivery&) = delete;

    // Makes the next mail file in the mailbox folder. Call once.
    Start begin();
    // In place of begin(): takes a finished mail file that some postboxes
    // list already (a crash came between their links and the others'), for
    // deliver() to link it into more; the file stays whatever happens.
    // False when it cannot be opened.
    bool adopt(const std::string& path);
    // The open mail file (after Ready). Writes may raise FileError.
    File& file() { return *file_; }
    const std::string& path() const { return path_; }

    // Removes the mail file now, e.g. before the caller tells a peer of a
    // refusal, so that whoever sees the refusal finds no file. deliver() may
    // not be called after it.
    void discard();

    // Links the finished file: one entry in each postbox named by a recipient
    // (an address or path, cut by postboxNameOf), however many recipients name
    // it; the default postbox once for all recipients that name no postbox or
    // name it, or when there is no recipient. The file is closed on return.
    // A failure raised inside is caught, logged and refused like one returned.
    DeliveryResult deliver(const std::string& sender, const std::vector<std::string>& recipients);

private:
    ServerContext& context_;
    std::optional<File> file_;
    std::string path_;
    std::string folder_;
    bool keep_ = false;
    bool adopted_ = false;
};

}  // namespace postbox
