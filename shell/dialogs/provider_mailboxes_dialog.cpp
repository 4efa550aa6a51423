/*
 * Lists the collecting accounts and changes them through admin requests run inside the gateway.
 * The list is only a picture of the context's accounts: refresh() rebuilds it, and a row number is
 * the index into collectingAccounts(), which edit() and removeClicked() fetch again before use.
 * Both pass their request to apply(), which shows a refusal, and then refresh the list.
 */
#include "shell/dialogs/provider_mailboxes_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/server_context.h"
#include "shell/admin.h"
#include "shell/admin_providers.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/provider_account_dialog.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "store/provider_accounts.h"
#include "store/provider_target.h"

namespace postbox {

namespace {

QPushButton* button(QWidget* parent, const char* text, const char* name)
{
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one of them.
    b->setAutoDefault(false);
    return b;
}

// One line of the list, as "postbox providers" shows it.
std::string lineOf(const ProviderEntry& entry)
{
    // An account with no postbox and no collection yet reads "SERVER ACCOUNT -> by the addresses;
    // PASSWORD STATE; never collected".
    std::string line = entry.mailServer + " " + entry.hostName + " -> " +
                       (entry.state.postbox.empty() ? std::string(kByTheAddresses) : entry.state.postbox);
    line += "; " + passwordStateText(entry.credentials);
    line += entry.state.lastTime.empty() ? std::string("; never collected")
                                         : "; " + entry.state.lastTime + ": " + entry.state.lastOutcome;
    return line;
}

// What a refusal says, without the program's name in front.
QString refusalText(const std::string& err)
{
    // rfind with position 0 can match only at the very start, so the prefix is cut there and
    // nowhere else; a text without it is shown whole.
    const std::string prefix = "postbox: ";
    return fromStoreText(err.rfind(prefix, 0) == 0 ? err.substr(prefix.size()) : err);
}

// Whether "Mail Server" names a finger or ETRN request, which the list does not show.
bool firstIsHostOnly(const std::string& mailServer)
{
    // A text that does not parse counts as false, and the parser's error is dropped, so the hint
    // stays hidden for it.
    std::string error;
    const auto target = parseProviderTarget(mailServer, error);
    return target && !collects(*target);
}

}  // namespace

ProviderMailboxesDialog::ProviderMailboxesDialog(ServerContext& context, ConfigStore& store, QWidget* parent)
    : QDialog(parent), context_(context), store_(store)
{
    setObjectName(QStringLiteral("providerMailboxesDialog"));
    setWindowTitle(QString::fromLatin1(kProviderMailboxesTitle));
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("providerList"));
    layout->addWidget(list_);
    fingerHint_ = new QLabel(this);
    fingerHint_->setObjectName(QStringLiteral("fingerHint"));
    // The hint includes the "Mail Server" text, which must not be read as rich text.
    fingerHint_->setTextFormat(Qt::PlainText);
    fingerHint_->setWordWrap(true);
    layout->addWidget(fingerHint_);
    auto* row = new QHBoxLayout();
    auto* add = button(this, "Add...", "addButton");
    change_ = button(this, "Change...", "changeButton");
    remove_ = button(this, "Remove", "removeButton");
    auto* close = button(this, "Close", "closeButton");
    for (QPushButton* b : {add, change_, remove_, close})
        row->addWidget(b);
    layout->addLayout(row);
    connect(add, &QPushButton::clicked, this, [this] { edit(true); });
    connect(change_, &QPushButton::clicked, this, [this] { edit(false); });
    connect(remove_, &QPushButton::clicked, this, &ProviderMailboxesDialog::removeClicked);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int current) {
        change_->setEnabled(current >= 0);
        remove_->setEnabled(current >= 0);
    });
    refresh();
}

void ProviderMailboxesDialog::refresh()
{
    // Taken before clear(), which resets the current row to -1.
    const int current = list_->currentRow();
    list_->clear();
    for (const ProviderEntry& entry : context_.collectingAccounts())
        list_->addItem(fromStoreText(lineOf(entry)));
    // Keeps the selection near its old place. With three rows and the last one (2) removed, min(2,
    // 1) selects row 1; an emptied list gives -1, and so does the first call, when nothing was
    // selected.
    list_->setCurrentRow(std::min(current, list_->count() - 1));
    const std::string first = context_.fingerTarget().first;
    fingerHint_->setText(QString::fromLatin1(dialog_texts::kFingerEtrnHint).arg(fromStoreText(first)));
    fingerHint_->setVisible(firstIsHostOnly(first));
    // The row signal does not come when the row stays at -1, as on the first call, so the buttons
    // are set here too.
    change_->setEnabled(list_->currentRow() >= 0);
    remove_->setEnabled(list_->currentRow() >= 0);
}

void ProviderMailboxesDialog::edit(bool adding)
{
    // The dialog below points into this vector, so it has to live until the dialog is gone.
    const auto entries = context_.collectingAccounts();
    const int row = list_->currentRow();
    // The accounts may have changed since the list was filled, so the row is checked against the
    // fresh count. Adding needs no row.
    if (!adding && (row < 0 || row >= static_cast<int>(entries.size())))
        return;
    std::vector<std::string> postboxes;
    {
        // The names are copied inside this block so that the directory lock is given back before
        // the dialog opens; held longer, it would make the servers wait for the user.
        DirectoryGuard guard(context_);
        for (const auto& [key, postbox] : guard->postboxes())
            postboxes.push_back(postbox->name());
    }
    ProviderAccountDialog dialog(adding ? nullptr : &entries[static_cast<std::size_t>(row)], postboxes, this);
    // After a refusal the same dialog object opens again with everything the user typed still in
    // it. Cancel or an accepted request ends the loop.
    while (dialog.exec() == QDialog::Accepted) {
        if (apply(dialog.request(),
                  dialog.remembersPassword() ? GivenPassword::Stored : GivenPassword::ThisRunOnly))
            break;
    }
    refresh();
}

void ProviderMailboxesDialog::removeClicked()
{
    const auto entries = context_.collectingAccounts();
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(entries.size()))
        return;
    const ProviderEntry& entry = entries[static_cast<std::size_t>(row)];
    AdminRequest request;
    request.subcommand = "remove-provider";
    request.arguments = {entry.mailServer, entry.hostName};
    // The request has no password, so the default for how one is kept does not matter here. The
    // result is not needed either: a refusal has already been shown, and the list is refreshed in
    // both cases.
    apply(request);
    refresh();
}

bool ProviderMailboxesDialog::apply(const AdminRequest& request, GivenPassword given)
{
    const AdminReply reply = runAdminOnGateway(context_, store_, request, given);
    if (reply.status != 0) {
        showWarning(this, refusalText(reply.err));
        return false;
    }
    return true;
}

}  // namespace postbox
