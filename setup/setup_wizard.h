#pragma once
// The setup wizard: the program's one window, six pages shown one at a time,
// and on Finish the installation with a progress bar.

#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "setup/installer_ui.h"
#include "setup/setup_settings.h"
#include "setup/wizard_navigation.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace postbox::setup {

class PictureButton;
class WizardPage;

class SetupWizard : public QDialog, public InstallerUi {
    Q_OBJECT
public:
    // How a message reaches the user (the real message box unless a test records them).
    using MessageSink = std::function<void(QWidget* parent, const std::string& text)>;

    // storePath, storeOption: as for Installer.
    SetupWizard(std::string storePath, std::string storeOption, MessageSink messages = {});
    ~SetupWizard() override;

    // Sets the initial values and creates the pages, each loading its fields;
    // false, after its message, when the licence cannot be read: setup then
    // ends without showing the wizard.
    bool initialise();

    SetupSettings& settings() { return settings_; }
    // True once an installation has completed.
    bool installed() const { return installed_; }
    int pageIndex() const { return navigation_.index(); }

    void showMessage(const std::string& text) override;
    void setProgress(int percent) override;

public slots:
    // Ends setup at once, nothing installed (Cancel, the close box, Do Not Accept).
    void endSetup();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void buildControls();
    void next();
    void back();
    void finish();
    // After a refusal that the user can put right: the pages again, on this one.
    void reopen(int page);
    void showPage(int index);
    void updateButtons();

    std::string storePath_;
    std::string storeOption_;
    MessageSink messages_;
    SetupSettings settings_;
    WizardNavigation navigation_;
    static constexpr int kPageCount = 6;
    static constexpr int kInstallFolderPage = 4;
    std::array<WizardPage*, kPageCount> pages_{};
    PictureButton* picture_ = nullptr;
    QPushButton* backButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* caption_ = nullptr;
    bool installing_ = false;
    bool installed_ = false;
};

}  // namespace postbox::setup
