#pragma once
// Plays the user's part in the modal dialogs and message boxes that an action
// opens: each step handles the next modal window that appears, in order. A
// modal window that no step expects is closed and reported, so a test never
// waits for a human.

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

namespace postbox::testing {

class ModalDriver {
public:
    using Step = std::function<void(QWidget*)>;

    ModalDriver();
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    // The next modal window must inherit className; step handles it and must close it.
    void then(const char* className, Step step);
    // A warning box titled "postbox" with one OK button: its text goes to text, then OK.
    void warning(QString* text = nullptr);
    // "Add Postbox": types name over whatever the field holds, then OK.
    void addPostbox(const QString& name);
    // "Add Postbox": records the name it shows, then Cancel.
    void cancelAddPostbox(QString* shownName = nullptr);

    // Every step ran and every window was as expected.
    bool finished() const { return steps_.empty() && problems_.isEmpty(); }
    QString report() const;

private:
    void poll();
    void problem(const QString& text) { problems_.append(text); }

    // A window handled and still shown, with how long ago its step began.
    struct Handled {
        QPointer<QWidget> window;
        QElapsedTimer since;
    };

    QTimer timer_;
    std::deque<std::pair<QByteArray, Step>> steps_;
    // Every window whose step began and that is still shown: when a step's
    // message box closes, its own window is modal again, and is not new.
    std::vector<Handled> handled_;
    QStringList problems_;
};

// Clicks a named push button of a window.
void clickButton(QWidget* window, const char* objectName);

}  // namespace postbox::testing
