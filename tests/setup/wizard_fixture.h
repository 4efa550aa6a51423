#pragma once
// A wizard run in a temporary folder that is its installation medium, with
// the Programs folder and the store inside it too, and its messages recorded.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/setup_wizard.h"
#include "support/temp_folder.h"
#include "tests/setup/setup_files.h"

namespace postbox::setup::testing {

class WizardFixture {
public:
    explicit WizardFixture(bool withLicence = true)
    {
        ::setenv("XDG_DATA_HOME", temp.file("data").c_str(), 1);
        if (withLicence)
            writeFile(temp.file("license.tx_"), "THE LICENCE\nsecond line");
        writeFile(temp.file("a"), "alpha");
        writeFile(temp.file("image.lst"), "1 a a \\\r\n");
        store = temp.file("config/store.sqlite");
        installFolder = temp.file("installed");
        wizard = std::make_unique<SetupWizard>(store, "", [this](QWidget*, const std::string& text) {
            messages.push_back(text);
            if (onMessage)
                onMessage(text);
        });
    }

    // Initialises and shows the wizard; false when the licence stopped it.
    bool start()
    {
        if (!wizard->initialise())
            return false;
        wizard->show();
        return true;
    }

    QPushButton* button(const char* name) const { return wizard->findChild<QPushButton*>(name); }
    QLineEdit* edit(const char* name) const { return wizard->findChild<QLineEdit*>(name); }
    void click(const char* name) const { QTest::mouseClick(button(name), Qt::LeftButton); }
    void type(const char* name, const QString& text) const
    {
        edit(name)->clear();
        QTest::keyClicks(edit(name), text);
    }

    // From the welcome page to the given page, accepting the licence and
    // installing into the temporary folder on the way.
    void goTo(int page)
    {
        while (wizard->pageIndex() < page) {
            if (wizard->pageIndex() == 1)
                click("acceptButton");
            if (wizard->pageIndex() == 4)
                type("installFolderEdit", QString::fromStdString(installFolder));
            click("nextButton");
        }
    }

    postbox::testing::TempFolder temp;
    std::string store;
    std::string installFolder;
    std::vector<std::string> messages;
    std::function<void(const std::string&)> onMessage;
    std::unique_ptr<SetupWizard> wizard;
};

}  // namespace postbox::setup::testing
