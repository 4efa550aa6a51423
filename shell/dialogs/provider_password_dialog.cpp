#include "shell/dialogs/provider_password_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/server_context.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/store_text.h"
#include "store/provider_target.h"

namespace postbox {

using namespace dialog_texts;

ProviderPasswordDialog::ProviderPasswordDialog(ServerContext& context, const std::string& account,
                                               const std::string& host, QWidget* parent)
    : TemplateDialog(parent, kProviderPasswordTitle, 160, 85, true), context_(context)
{
    setObjectName(QStringLiteral("providerPasswordDialog"));
    auto* prompt = new QLabel(QString::fromLatin1(kProviderPasswordFormat).arg(fromStoreText(account),
                                                                                fromStoreText(host)),
                              this);
    prompt->setObjectName(QStringLiteral("passwordPrompt"));
    prompt->setWordWrap(true);
    place(prompt, 4, 4, 152, 18);
    password_ = editField("passwordEdit", 4, 24, 152, 12);
    password_->setEchoMode(QLineEdit::Password);
    remember_ = new QCheckBox(QString::fromLatin1(kRemember), this);
    remember_->setObjectName(QStringLiteral("rememberCheck"));
    remember_->setChecked(true);
    place(remember_, 4, 42, 152, 10);
    ok_ = pushButton(kOk, "okButton", 16, 64, 52, 16);
    cancel_ = pushButton(kCancel, "cancelButton", 92, 64, 52, 16);
    setTabOrder(password_, remember_);
    setTabOrder(remember_, ok_);
    setTabOrder(ok_, cancel_);
    password_->setFocus();

    connect(ok_, &QPushButton::clicked, this, &ProviderPasswordDialog::okCommand);
    connect(cancel_, &QPushButton::clicked, this, &ProviderPasswordDialog::reject);
}

ProviderPasswordDialog::~ProviderPasswordDialog() = default;

void ProviderPasswordDialog::okCommand()
{
    if (password_->text().isEmpty()) {
        password_->setFocus();
        return;
    }
    context_.setProviderPassword(toStoreText(password_->text()), remember_->isChecked());
    password_->clear();
    accept();
}

std::optional<PasswordWanted> providerPasswordNeeded(const ServerContext& context)
{
    const auto [mailServer, hostName] = context.fingerTarget();
    std::string error;
    const auto target = parseProviderTarget(mailServer, error);
    if (!target || !collects(*target) || !context.providerCredentials().password.empty())
        return std::nullopt;
    return PasswordWanted{hostName, target->host};
}

}  // namespace postbox
