/*
 * Asks for missing provider passwords and hands them to the server context. askProviderPasswords()
 * first works out which accounts lack one, from the list without its duplicates, then shows a
 * dialog for each and finally decides whether the collection should go ahead. A dialog made from a
 * PasswordWanted sets the password of that account; one made from an account and host alone sets
 * the provider password of the context. The field is checked only on OK, and the dialog stays open
 * until the password is acceptable or the user cancels.
 */
#include "shell/dialogs/provider_password_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/server_context.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/store_text.h"
#include "shell/dialogs/warning_box.h"
#include "store/password_rule.h"
#include "store/provider_target.h"

namespace postbox {

using namespace dialog_texts;

namespace {

// The room the provider's refusal of the last password takes, when there was one.
constexpr int kRefusalHeight = 26;

}  // namespace

// Leaves mailServer_ empty, which makes okCommand() use setProviderPassword().
ProviderPasswordDialog::ProviderPasswordDialog(ServerContext& context, const std::string& account,
                                               const std::string& host, QWidget* parent)
    : ProviderPasswordDialog(context, account, host, context.providerRefusal(), parent)
{
}

// The other two constructors end up here. The height depends on the refusal: 85 without one, 85 +
// 26 = 111 with one.
ProviderPasswordDialog::ProviderPasswordDialog(ServerContext& context, const std::string& account,
                                               const std::string& host, const std::string& refusal, QWidget* parent)
    : TemplateDialog(parent, kProviderPasswordTitle, 160, 85 + (refusal.empty() ? 0 : kRefusalHeight), true),
      context_(context), account_(account)
{
    setObjectName(QStringLiteral("providerPasswordDialog"));
    auto* prompt = new QLabel(QString::fromLatin1(kProviderPasswordFormat).arg(fromStoreText(account),
                                                                                fromStoreText(host)),
                              this);
    prompt->setObjectName(QStringLiteral("passwordPrompt"));
    prompt->setWordWrap(true);
    place(prompt, 4, 4, 152, 18);
    // Shifts everything under the prompt by the same amount. With a refusal the password field
    // moves from 24 to 50 and the buttons from 64 to 90, which the added dialog height makes room
    // for.
    int below = 0;
    if (!refusal.empty()) {
        // The server's own words on why the last password was refused.
        auto* refused = new QLabel(fromStoreText(refusal), this);
        refused->setObjectName(QStringLiteral("refusalText"));
        refused->setWordWrap(true);
        // These words come from the provider's server, so any markup in them is shown as typed and
        // not rendered.
        refused->setTextFormat(Qt::PlainText);
        place(refused, 4, 22, 152, kRefusalHeight - 2);
        below = kRefusalHeight;
    }
    password_ = editField("passwordEdit", 4, 24 + below, 152, 12);
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(QString::fromLatin1(kRemember), this);
    remember_->setObjectName(QStringLiteral("rememberCheck"));
    remember_->setChecked(true);
    place(remember_, 4, 42 + below, 152, 10);
    ok_ = pushButton(kOk, "okButton", 16, 64 + below, 52, 16);
    cancel_ = pushButton(kCancel, "cancelButton", 92, 64 + below, 52, 16);
    setTabOrder(password_, remember_);
    setTabOrder(remember_, ok_);
    setTabOrder(ok_, cancel_);
    password_->setFocus();

    connect(ok_, &QPushButton::clicked, this, &ProviderPasswordDialog::okCommand);
    connect(cancel_, &QPushButton::clicked, this, &ProviderPasswordDialog::reject);
}

ProviderPasswordDialog::ProviderPasswordDialog(ServerContext& context, const PasswordWanted& wanted, QWidget* parent)
    : ProviderPasswordDialog(context, wanted.account, wanted.host,
                             context.accountRefusal(wanted.mailServer, wanted.account), parent)
{
    // Set in the body because a constructor that delegates cannot initialize members itself. From
    // here on OK goes to this account's password.
    mailServer_ = wanted.mailServer;
}

ProviderPasswordDialog::~ProviderPasswordDialog() = default;

void ProviderPasswordDialog::okCommand()
{
    if (password_->text().isEmpty()) {
        password_->setFocus();
        return;
    }
    // The rule is applied to the store's bytes, the same conversion that is handed to the context
    // below, so what was checked is what is set.
    if (!isAcceptablePassword(toStoreText(password_->text()))) {
        showWarning(this, QString::fromLatin1(kPasswordRule));
        password_->setFocus();
        password_->selectAll();
        return;
    }
    if (mailServer_)
        context_.setAccountPassword(*mailServer_, account_, toStoreText(password_->text()), remember_->isChecked());
    else
        context_.setProviderPassword(toStoreText(password_->text()), remember_->isChecked());
    // The field is emptied once the context has the password, so the text does not stay in the
    // closed dialog.
    password_->clear();
    accept();
}

namespace {

// The collecting accounts, each server and account once (as the request collects them).
std::vector<ProviderEntry> distinctAccounts(const ServerContext& context)
{
    // The first entry of each server and account is the one kept, in list order. Comparisons read
    // only the kept entries, so moving an entry out of the fetched list does no harm to later
    // rounds.
    std::vector<ProviderEntry> distinct;
    for (ProviderEntry& entry : context.collectingAccounts()) {
        bool seen = false;
        for (const ProviderEntry& earlier : distinct)
            seen = seen || isSameProvider(earlier.mailServer, earlier.hostName, entry.mailServer, entry.hostName);
        if (!seen)
            distinct.push_back(std::move(entry));
    }
    return distinct;
}

// Parse errors are dropped here: an entry whose URL cannot be used is left out without a message.
// The braces fill PasswordWanted in its member order, account, host, mailServer, so a change of
// that order must be followed here.
std::vector<PasswordWanted> wantedOf(const std::vector<ProviderEntry>& accounts)
{
    std::vector<PasswordWanted> wanted;
    for (const ProviderEntry& entry : accounts) {
        std::string error;
        const auto target = parseProviderTarget(entry.mailServer, error);
        if (target && collects(*target) && entry.credentials.password.empty())
            wanted.push_back({entry.hostName, target->host, entry.mailServer});
    }
    return wanted;
}

}  // namespace

std::vector<PasswordWanted> providerPasswordsNeeded(const ServerContext& context)
{
    return wantedOf(distinctAccounts(context));
}

std::optional<PasswordWanted> providerPasswordNeeded(const ServerContext& context)
{
    auto wanted = providerPasswordsNeeded(context);
    if (wanted.empty())
        return std::nullopt;
    return std::move(wanted.front());
}

// The accounts to ask about are fixed before the first dialog. When show returns false the
// remaining ones are skipped, but the result is still worked out from the passwords known by then.
bool askProviderPasswords(ServerContext& context, QWidget* parent, const std::function<bool(QDialog&)>& show)
{
    const std::vector<PasswordWanted> wanted = providerPasswordsNeeded(context);
    for (const PasswordWanted& account : wanted) {
        ProviderPasswordDialog dialog(context, account, parent);
        if (!show(dialog))
            break;
    }
    if (wanted.empty())
        return true;
    // Nothing left to do: every account cancelled, and no finger or ETRN.
    const std::vector<ProviderEntry> accounts = distinctAccounts(context);
    // Only a "Mail Server" that parses and collects can stop the request; a finger, ETRN or
    // unreadable one lets it go ahead.
    std::string error;
    const auto first = parseProviderTarget(context.fingerTarget().first, error);
    const bool onlyCollects = first && collects(*first);
    // The accounts were read again after the dialogs, so passwords just given count. Two accounts
    // both cancelled give 2 == 2 and false; with one answered it is 1 against 2, and the request
    // goes ahead for that one.
    return !(onlyCollects && wantedOf(accounts).size() == accounts.size());
}

}  // namespace postbox
