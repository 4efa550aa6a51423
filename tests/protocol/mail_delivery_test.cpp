// The one store step of every delivery, on a real store, real index files and
// logs in a temporary folder: what it links, and that a refused delivery is
// listed nowhere, also when the taking back meets failures of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "protocol/mail_delivery.h"
#include "session_harness.h"
#include "support/file_size_limit.h"

using namespace postbox;
using postbox::testing::FileSizeLimit;
using postbox::testing::SessionGateway;

namespace {

struct Recorder : NotificationConsumer {
    std::vector<std::string> logs;
    std::vector<std::string> added;    // postbox names, one per NotifyMailAdded
    std::vector<std::string> changed;  // postbox names, one per NotifyPostboxChanged
    void onLog(const std::string& text) override { logs.push_back(text); }
    void onMailAdded(Postbox& postbox, const std::string&) override { added.push_back(postbox.name()); }
    void onPostboxChanged(Postbox& postbox) override { changed.push_back(postbox.name()); }
    bool readsPostboxes() const override { return false; }
};

// The postboxes "first" and "second" beside those of the session gateway,
// their index files in its folder, made again after each restart.
class Delivery : public ::testing::Test {
protected:
    Delivery() { fresh(); }

    // A new store in a new folder.
    void fresh()
    {
        gateway_ = std::make_unique<SessionGateway>(false);
        addPostboxes();
    }

    void addPostboxes()
    {
        for (const char* name : {"first", "second"}) {
            auto postbox = context().directory().createPostbox(name, "", "", "", indexOf(name));
            ASSERT_TRUE(postbox);
            postbox->loadIndex();
        }
    }
    void restart()
    {
        gateway_->restart();
        addPostboxes();
    }

    ServerContext& context() { return gateway_->context(); }
    std::string indexOf(const std::string& name) const { return gateway_->folder() + "/" + name + ".box"; }
    std::shared_ptr<Postbox> postbox(const std::string& name) { return context().directory().find(name); }

    // One message through the whole step; its path in path.
    DeliveryResult deliver(const std::vector<std::string>& recipients, std::string* path = nullptr)
    {
        MailDelivery delivery(context());
        EXPECT_EQ(delivery.begin(), MailDelivery::Start::Ready);
        delivery.file().write("Subject: test\r\n\r\nbody");
        if (path)
            *path = delivery.path();
        return delivery.deliver("<sender@far.example>", recipients);
    }

    // How many entries of the postbox name the mail file.
    std::size_t listings(const std::string& name, const std::string& path)
    {
        std::size_t count = 0;
        for (const auto& entry : postbox(name)->entries())
            count += entry.mailFilePath == path && entry.state != MailEntryState::Deleted;
        return count;
    }

    Recorder drained()
    {
        Recorder recorder;
        context().drainNotifications(recorder);
        return recorder;
    }

    std::unique_ptr<SessionGateway> gateway_;
};

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

off_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST_F(Delivery, EachPostboxListsTheMessageOnceHoweverManyRecipientsNameIt)
{
    std::string path;
    ASSERT_EQ(deliver({"<first@office>", "<FIRST@other.example>", "first@office.example", "<second@x>",
                       "<@relay.example:second@x>"},
                      &path),
              DeliveryResult::Linked);
    EXPECT_EQ(listings("first", path), 1u);
    EXPECT_EQ(listings("second", path), 1u);
    const Recorder seen = drained();
    EXPECT_EQ(seen.added, (std::vector<std::string>{"first", "second"}));
    restart();
    EXPECT_EQ(listings("first", path), 1u);
    EXPECT_EQ(listings("second", path), 1u);
}

// A message for first and second: first's log takes its record, second
// cannot take its own, and first's index cannot be rewritten either (a
// folder holds the name of its temporary file). The refusal must leave the
// message listed nowhere, in memory and after a restart, and its file gone.
TEST_F(Delivery, ARefusedDeliveryIsListedNowhere)
{
    enum class SecondFails { IndexHeldByAnotherOpener, LogAppendFails };
    struct Case {
        const char* what;
        SecondFails how;
        bool firstRewriteBlocked;
    };
    const Case cases[] = {
        {"second's index held, first's rewrite blocked", SecondFails::IndexHeldByAnotherOpener, true},
        {"second's log append fails, first's rewrite blocked", SecondFails::LogAppendFails, true},
        {"second's index held", SecondFails::IndexHeldByAnotherOpener, false},
        {"second's log append fails", SecondFails::LogAppendFails, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        fresh();

        // Earlier mail: first and second each hold one message.
        std::string earlier;
        ASSERT_EQ(deliver({"<first@x>", "<second@x>"}, &earlier), DeliveryResult::Linked);
        int holder = -1;
        if (test.how == SecondFails::IndexHeldByAnotherOpener) {
            {
                DirectoryGuard guard(context());
                ASSERT_TRUE(postbox("second")->saveIndex());
            }
            holder = ::open(indexOf("second").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        } else {
            // More records in second's log than first's new log will hold.
            for (int n = 0; n < 6; ++n)
                ASSERT_EQ(deliver({"<second@x>"}), DeliveryResult::Linked);
        }
        if (test.firstRewriteBlocked) {
            ASSERT_EQ(::mkdir((indexOf("first") + ".new").c_str(), 0700), 0);
        }
        const std::size_t firstBefore = postbox("first")->entries().size();
        const std::size_t secondBefore = postbox("second")->entries().size();
        drained();

        std::string path;
        DeliveryResult result;
        {
            MailDelivery delivery(context());
            ASSERT_EQ(delivery.begin(), MailDelivery::Start::Ready);
            delivery.file().write("Subject: refused\r\n\r\nbody");
            path = delivery.path();
            std::optional<FileSizeLimit> limit;
            if (test.how == SecondFails::LogAppendFails) {
                ASSERT_GT(sizeOf(indexOf("second") + ".log"), 400);
                limit.emplace(300);
            }
            result = delivery.deliver("<refused@far.example>", {"<first@x>", "<second@x>"});
        }
        if (holder >= 0)
            ::close(holder);

        EXPECT_EQ(result, DeliveryResult::NotLinked);
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(postbox("first")->entries().size(), firstBefore);
        EXPECT_EQ(postbox("second")->entries().size(), secondBefore);
        EXPECT_EQ(listings("first", path) + listings("second", path), 0u);
        const Recorder seen = drained();
        EXPECT_TRUE(seen.added.empty());
        EXPECT_EQ(seen.changed, (std::vector<std::string>{"first", "second"}));
        EXPECT_NE(std::find(seen.logs.begin(), seen.logs.end(),
                            std::string(delivery::kLogIndexNotSaved) + "second"),
                  seen.logs.end());

        // The taken-back postbox goes on taking mail.
        ::rmdir((indexOf("first") + ".new").c_str());
        std::string later;
        ASSERT_EQ(deliver({"<first@x>"}, &later), DeliveryResult::Linked);

        restart();
        EXPECT_EQ(listings("first", path) + listings("second", path), 0u);
        EXPECT_EQ(listings("first", earlier), 1u);
        EXPECT_EQ(listings("second", earlier), 1u);
        EXPECT_EQ(listings("first", later), 1u);
        EXPECT_EQ(postbox("first")->entries().size(), firstBefore + 1);
        EXPECT_EQ(postbox("second")->entries().size(), secondBefore);
    }
}
