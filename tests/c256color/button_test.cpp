// The finger button: its bitmaps by state, the key colour, and the frame.

#include "test_bitmaps.h"

#include "shell/c256color/button_drawing.h"
#include "shell/c256color/c256color_button.h"
#include "shell/c256color/c256color_dialog.h"

#include <QApplication>
#include <QTest>

using namespace postbox;
using namespace postbox::test;

namespace {

constexpr QRgb face = 0xffc8beb4;
constexpr QRgb shadow = 0xff5a5046;
constexpr QRgb highlight = 0xfffaf0e6;
constexpr QRgb black = 0xff000000;

constexpr int width = 40;
constexpr int height = 30;
// Where the 12 x 8 bitmap lands, centred.
constexpr QPoint origin((width - 12) / 2, (height - 8) / 2);

// The conversion makes every pixel opaque, so it can be compared directly with the constants.
QImage grabbed(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

// Lets the enum be a column of the test data tables.
Q_DECLARE_METATYPE(ButtonBitmap)

class ButtonTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void choosesBitmapByState_data();
    void choosesBitmapByState();
    void frameRaisedAndPressed_data();
    void frameRaisedAndPressed();
    void keyColourShowsAsFaceInEveryBitmap();
    void largerBitmapIsClippedNotScaled();
    void failedLoads();

private:
    // Declared before button_, so that the button is destroyed first here as well as in cleanup().
    std::unique_ptr<C256ColorDialog> owner_;
    std::unique_ptr<C256ColorButton> button_;
};

// Runs once, before any button exists, so the widgets made later take these colours. Their
// distinct values let a test tell face, shadow and highlight apart.
void ButtonTest::initTestCase() {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Button, QColor(face));
    palette.setColor(QPalette::Dark, QColor(shadow));
    palette.setColor(QPalette::Light, QColor(highlight));
    QApplication::setPalette(palette);
}

// Runs before each test function and each data row. The dialog has to set up the palette before
// LoadBitmaps, because loading merges colours into it.
void ButtonTest::init() {
    owner_ = std::make_unique<C256ColorDialog>();
    QVERIFY(owner_->OnInitDialog());
    button_ = std::make_unique<C256ColorButton>(owner_.get());
    button_->resize(width, height);
    QVERIFY(button_->LoadBitmaps(buttonNormal, buttonPressed));
}

void ButtonTest::cleanup() {
    button_.reset();
    owner_.reset();
}

// The rows fix the precedence pressed, focused, disabled; a state whose bitmap is not loaded falls
// back to the normal one.
void ButtonTest::choosesBitmapByState_data() {
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<bool>("haveOthers");
    QTest::addColumn<ButtonBitmap>("shown");

    QTest::newRow("normal") << false << false << false << true << ButtonBitmap::Normal;
    QTest::newRow("pressed first") << true << true << true << true << ButtonBitmap::Pressed;
    QTest::newRow("focused before disabled") << false << true << true << true << ButtonBitmap::Focused;
    QTest::newRow("disabled") << false << false << true << true << ButtonBitmap::Disabled;
    QTest::newRow("pressed without its bitmap") << true << false << false << false << ButtonBitmap::Normal;
    QTest::newRow("focused, disabled, neither loaded") << false << true << true << false << ButtonBitmap::Normal;
}

void ButtonTest::choosesBitmapByState() {
    QFETCH(bool, pressed);
    QFETCH(bool, focused);
    QFETCH(bool, disabled);
    QFETCH(bool, haveOthers);
    QFETCH(ButtonBitmap, shown);
    const ButtonBitmapsLoaded loaded{haveOthers, haveOthers, haveOthers};
    QCOMPARE(chooseButtonBitmap(ButtonLook{pressed, focused, disabled}, loaded), shown);
}

// The frame is two rings. Raised, the outer one is highlight at the top and left and black at the
// bottom and right, and the inner one is face and shadow in the same way. The top-right and
// bottom-left corners take the top and left colour. Pressed, the two colours of each ring change
// places.
void ButtonTest::frameRaisedAndPressed_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QRgb>("raised");
    QTest::addColumn<QRgb>("pressed");

    const int r = width - 1;
    const int b = height - 1;
    QTest::newRow("top-left corner") << QPoint(0, 0) << highlight << black;
    QTest::newRow("top edge") << QPoint(width / 2, 0) << highlight << black;
    QTest::newRow("top-right corner") << QPoint(r, 0) << highlight << black;
    QTest::newRow("left edge") << QPoint(0, height / 2) << highlight << black;
    QTest::newRow("bottom-left corner") << QPoint(0, b) << highlight << black;
    QTest::newRow("bottom edge") << QPoint(width / 2, b) << black << highlight;
    QTest::newRow("right edge") << QPoint(r, height / 2) << black << highlight;
    QTest::newRow("bottom-right corner") << QPoint(r, b) << black << highlight;
    QTest::newRow("inner top-left") << QPoint(1, 1) << face << shadow;
    QTest::newRow("inner top") << QPoint(width / 2, 1) << face << shadow;
    QTest::newRow("inner top-right") << QPoint(r - 1, 1) << face << shadow;
    QTest::newRow("inner left") << QPoint(1, height / 2) << face << shadow;
    QTest::newRow("inner bottom-left") << QPoint(1, b - 1) << face << shadow;
    QTest::newRow("inner right") << QPoint(r - 1, height / 2) << shadow << face;
    QTest::newRow("inner bottom") << QPoint(width / 2, b - 1) << shadow << face;
    QTest::newRow("inner bottom-right") << QPoint(r - 1, b - 1) << shadow << face;
    // (3, 3) lies past both rings and outside the centred bitmap, which starts at (14, 11).
    QTest::newRow("inside the frame") << QPoint(3, 3) << face << face;
}

void ButtonTest::frameRaisedAndPressed() {
    QFETCH(QPoint, at);
    QFETCH(QRgb, raised);
    QFETCH(QRgb, pressed);

    QCOMPARE(grabbed(*button_).pixel(at), raised);
    // Pressing at the centre and releasing there goes through the button's mouse handling, and the
    // last grab checks that the raised frame comes back.
    QTest::mousePress(button_.get(), Qt::LeftButton, {}, QPoint(width / 2, height / 2));
    QVERIFY(button_->isDown());
    QCOMPARE(grabbed(*button_).pixel(at), pressed);
    QTest::mouseRelease(button_.get(), Qt::LeftButton, {}, QPoint(width / 2, height / 2));
    QCOMPARE(grabbed(*button_).pixel(at), raised);
}

void ButtonTest::keyColourShowsAsFaceInEveryBitmap() {
    // Normal: the blue block on the face colour, never the magenta key.
    QImage normal = grabbed(*button_);
    // The blue block covers columns 4 to 7 and rows 2 to 5, so (4, 6) is key colour here. In the
    // pressed bitmap the block is one row lower: (4, 6) is white and (4, 2) is key colour.
    QCOMPARE(normal.pixel(origin + QPoint(4, 2)), blue);
    QCOMPARE(normal.pixel(origin + QPoint(11, 2)), green);
    QCOMPARE(normal.pixel(origin + QPoint(0, 7)), face);
    QCOMPARE(normal.pixel(origin + QPoint(4, 6)), face);

    button_->setDown(true);
    QImage pressed = grabbed(*button_);
    QCOMPARE(pressed.pixel(origin + QPoint(4, 6)), white);
    QCOMPARE(pressed.pixel(origin + QPoint(4, 2)), face);
    QCOMPARE(pressed.pixel(origin + QPoint(0, 0)), face);

    for (const QImage& image : {normal, pressed}) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) QVERIFY(image.pixel(x, y) != keyColour);
        }
    }
}

void ButtonTest::largerBitmapIsClippedNotScaled() {
    button_->resize(8, 6);
    const QImage image = grabbed(*button_);
    // The bitmap's top-left 8 x 6 at (0, 0): the blue block from column 4, no
    // green column (it is at 11) and no squeezed copy of it.
    QCOMPARE(image.pixel(4, 2), blue);
    // (3, 2) separates the cases: with the bitmap centred at (-2, -1) it would show the bitmap's
    // (5, 3), and squeezed from 12 to 8 columns about column 5, both in the blue block.
    QCOMPARE(image.pixel(3, 2), face);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) QVERIFY(image.pixel(x, y) != green);
    }
}

void ButtonTest::failedLoads() {
    // A missing normal bitmap loads nothing else: only the frame is drawn.
    QVERIFY(!button_->LoadBitmaps(4242, buttonPressed));
    // init() had loaded both bitmaps, so the failed call has also dropped the earlier normal one.
    QVERIFY(!button_->shownBitmap().isLoaded());
    QCOMPARE(grabbed(*button_).pixel(origin + QPoint(4, 2)), face);

    // A missing pressed bitmap fails the load; the normal one still shows, also pressed.
    QVERIFY(!button_->LoadBitmaps(buttonNormal, 4242));
    button_->setDown(true);
    const QImage image = grabbed(*button_);
    QCOMPARE(image.pixel(origin + QPoint(4, 2)), blue);
    // The frame follows the pressed state even though the normal bitmap is shown.
    QCOMPARE(image.pixel(0, 0), black);
}

// Creates the QApplication that widgets need. The .moc include supplies the meta-object code for a
// Q_OBJECT class defined in a .cpp file.
QTEST_MAIN(ButtonTest)
#include "button_test.moc"
