// The billboard: its tick sequence, its frame and groove, and its pictures.

#include "bmp_fixture.h"

#include "shell/c256color/billboard_layout.h"
#include "shell/c256color/billboard_state.h"
#include "shell/c256color/c256color_billboard.h"
#include "shell/c256color/c256color_dib.h"
#include "shell/c256color/frame_fills.h"

#include <QApplication>
#include <QTest>

using namespace postbox;
using namespace postbox::test;

namespace {

// The first three are put into the application palette by initTestCase, so frame and groove pixels
// can be compared with exact values.
constexpr QRgb face = 0xffc8beb4;
constexpr QRgb shadow = 0xff5a5046;
constexpr QRgb highlight = 0xfffaf0e6;
constexpr QRgb black = 0xff000000;
constexpr QRgb white = 0xffffffff;
constexpr QRgb red = 0xffff0000;
constexpr QRgb blue = 0xff0000ff;
// Fills an image before a render that should draw nothing; a pixel that still has this colour was
// not touched.
constexpr QRgb sentinel = 0xff123456;

// 40 x 20: the inner area is 36 x 16 at (2, 2).
constexpr int width = 40;
constexpr int height = 20;

// RGB32 makes pixel() report full alpha, so its result compares directly with the 0xff constants
// above.
QImage grabbed(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Red above blue, or red left of blue.
QByteArray halves(int w, int h, bool sideBySide) {
    BmpFixture f = solidBmp(w, h, {red, blue}, 0);
    for (int y = 0; y < h; ++y) {
        // The comparison gives 0 or 1, used as the index into the red and blue palette. For 36 x
        // 16 stacked halves, rows 0 to 7 are red and 8 to 15 blue.
        for (int x = 0; x < w; ++x) f.rows[std::size_t(y)][std::size_t(x)] = (sideBySide ? x >= w / 2 : y >= h / 2);
    }
    return f.bytes();
}

// Checks columns fromX up to but not including toX, so 2 and 38 cover the 36 inner columns.
bool rowIs(const QImage& image, int y, int fromX, int toX, QRgb colour) {
    for (int x = fromX; x < toX; ++x) {
        if (image.pixel(x, y) != colour) return false;
    }
    return true;
}

void tickTimes(C256ColorBillboard& board, int n) {
    for (int i = 0; i < n; ++i) board.tick();
}

}  // namespace

// QTest columns and QFETCH carry their values through QVariant, which needs these vector types
// declared as metatypes.
Q_DECLARE_METATYPE(std::vector<FrameFill>)
Q_DECLARE_METATYPE(std::vector<BillboardPaintStep>)

class BillboardTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void tickSequence();
    void startNeedsPicturesAndStartsOnce();
    void groove_data();
    void groove();
    void paintSteps_data();
    void paintSteps();
    void smallPictureCentredOnWhite();
    void largePictureSqueezed();
    void onePictureScrollsToItself();
    void repaintsOnlyAtHoldEndAndWhileScrolling();
    void hiddenPaintsNothingAndKeepsCounting();
};

// QTest runs this once before the other tests. The three colours are deliberately distinct, so a
// wrong palette role shows up as a wrong pixel.
void BillboardTest::initTestCase() {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Button, QColor(face));
    palette.setColor(QPalette::Dark, QColor(shadow));
    palette.setColor(QPalette::Light, QColor(highlight));
    QApplication::setPalette(palette);
}

// Drives the state machine without a widget. Each picture takes 200 hold ticks and, for H = 20, 21
// scroll ticks. tick() returns false inside the hold, and true at its end and throughout the
// scroll.
void BillboardTest::tickSequence() {
    BillboardState s;
    QVERIFY(!s.tick(3, height));
    QCOMPARE(s.counter(), 0u);
    QVERIFY(s.start(3));

    // The fourth round checks that picture 2 is followed by picture 0.
    for (int picture : {0, 1, 2, 0}) {
        QCOMPARE(s.state(), BillboardState::Holding);
        QCOMPARE(s.current(), picture);
        // Stops one tick short of the hold's end: ticks 1 to 199 only raise the counter.
        for (std::uint32_t i = 1; i < s.holdTicks(); ++i) {
            QVERIFY(!s.tick(3, height));
            QCOMPARE(s.counter(), i);
        }
        // The hold ends at 200 ticks; the scroll takes H + 1 ticks.
        QVERIFY(s.tick(3, height));
        QCOMPARE(s.state(), BillboardState::Scrolling);
        QCOMPARE(s.counter(), 0u);
        QCOMPARE(s.next(), (picture + 1) % 3);
        for (int k = 1; k <= height; ++k) {
            QVERIFY(s.tick(3, height));
            QCOMPARE(s.state(), BillboardState::Scrolling);
            QCOMPARE(s.counter(), std::uint32_t(k));
        }
        // The counter already stands at H, so this tick ends the scroll. The next round's first
        // checks confirm that the state is Holding with the following picture current.
        QVERIFY(s.tick(3, height));
        QCOMPARE(s.counter(), 0u);
    }
}

void BillboardTest::startNeedsPicturesAndStartsOnce() {
    C256ColorBillboard board;
    QVERIFY(!board.Start());
    QVERIFY(!board.AddBitmap(nullptr));
    // A picture object with nothing loaded is still accepted; only the null pointer is refused.
    C256ColorDib picture;
    QVERIFY(board.AddBitmap(&picture));
    QVERIFY(board.Start());
    QVERIFY(!board.Start());
    QCOMPARE(board.billboardState().state(), BillboardState::Holding);
}

void BillboardTest::groove_data() {
    QTest::addColumn<int>("distance");
    QTest::addColumn<std::vector<FrameFill>>("fills");

    // Frame 0, 0, 40 x 20: s = 20 - k - 2, the band at y = s + 1.
    using enum FrameColour;
    // k = 10 gives s = 8 and y = 9: highlight on row 8, face on rows 9 and 10, shadow on row 11.
    // The face spans x 0 to 40, the two lines only 1 to 39.
    QTest::newRow("middle") << 10
                            << std::vector<FrameFill>{{QRect(1, 8, 39, 1), Highlight},
                                                      {QRect(0, 9, 41, 2), Face},
                                                      {QRect(1, 11, 39, 1), Shadow}};
    // s = 0 here, so the highlight is left out, and the face loses row 1 and keeps row 2.
    QTest::newRow("y = 1: one row at 2") << 18
                                         << std::vector<FrameFill>{{QRect(0, 2, 41, 1), Face},
                                                                   {QRect(1, 3, 39, 1), Shadow}};
    // Of the groove around y = 0 only the shadow, two rows further down, is still inside.
    QTest::newRow("y = 0: no band") << 19 << std::vector<FrameFill>{{QRect(1, 2, 39, 1), Shadow}};
    QTest::newRow("y < 0: nothing") << 20 << std::vector<FrameFill>{};
    QTest::newRow("y = H - 2: one row") << 1
                                        << std::vector<FrameFill>{{QRect(1, 17, 39, 1), Highlight},
                                                                  {QRect(0, 18, 41, 1), Face}};
    // Distance 0 is the moment the hold ends: the scroll has begun, but no groove is drawn yet.
    QTest::newRow("y = H - 1: nothing") << 0 << std::vector<FrameFill>{};
    // The shadow lies at y + 2. With k = 4 that is 15 + 2 = 17, the last row it may take; with k =
    // 3 it would be 18, so the next case has none.
    QTest::newRow("shadow line on its last row") << 4
                                                 << std::vector<FrameFill>{{QRect(1, 14, 39, 1), Highlight},
                                                                           {QRect(0, 15, 41, 2), Face},
                                                                           {QRect(1, 17, 39, 1), Shadow}};
    QTest::newRow("shadow line below its last row") << 3
                                                    << std::vector<FrameFill>{{QRect(1, 15, 39, 1), Highlight},
                                                                              {QRect(0, 16, 41, 2), Face}};
}

void BillboardTest::groove() {
    QFETCH(int, distance);
    QFETCH(std::vector<FrameFill>, fills);
    QCOMPARE(grooveFills(QRect(0, 0, width, height), distance), fills);
}

void BillboardTest::paintSteps_data() {
    QTest::addColumn<bool>("scrolling");
    QTest::addColumn<int>("distance");
    QTest::addColumn<QSize>("current");
    QTest::addColumn<std::vector<BillboardPaintStep>>("steps");

    // Inner area 36 x 16 at (2, 2); the next picture is 20 x 8.
    using S = BillboardPaintStep;
    QTest::newRow("holding, smaller: white, centred")
        << false << 0 << QSize(10, 6)
        << std::vector<S>{{S::FillWhite, QRect(2, 2, 36, 16)}, {S::DrawCurrent, QRect(15, 7, 10, 6)}};
    // A picture that covers the whole area leaves nothing to clear, so the white fill is skipped.
    QTest::newRow("holding, same size: no white")
        << false << 0 << QSize(36, 16) << std::vector<S>{{S::DrawCurrent, QRect(2, 2, 36, 16)}};
    // Width and height are limited separately, so 60 x 30 becomes 36 x 16 and the proportions
    // change.
    QTest::newRow("holding, larger: squeezed")
        << false << 0 << QSize(60, 30) << std::vector<S>{{S::DrawCurrent, QRect(2, 2, 36, 16)}};
    // r = 6: y1 = 2 + 5 * 6 / 16 = 3, h1 = 6 * 6 / 16 = 2; r2 = 6: y2 = 12 + 4 * 6 / 16 = 13,
    // h3 = 8 * 6 / 16 = 3. Dividing first would give 2, 0, 12 and 0.
    QTest::newRow("scrolling, mid-way")
        << true << 10 << QSize(10, 6)
        << std::vector<S>{{S::FillWhite, QRect(2, 2, 36, 6)}, {S::DrawCurrent, QRect(15, 3, 10, 2)},
                          {S::FillWhite, QRect(2, 12, 36, 6)}, {S::DrawNext, QRect(10, 13, 20, 3)}};
    // The current picture keeps 16 - 4 = 12 rows and the groove takes the other 4, which leaves
    // none for the next picture.
    QTest::newRow("scrolling, next not in yet")
        << true << 4 << QSize(36, 16) << std::vector<S>{{S::DrawCurrent, QRect(2, 2, 36, 12)}};
    // r2 = 12: y2 = 6 + 4 * 12 / 16 = 9, h3 = 8 * 12 / 16 = 6.
    QTest::newRow("scrolling, current gone")
        << true << 16 << QSize(36, 16)
        << std::vector<S>{{S::FillWhite, QRect(2, 6, 36, 12)}, {S::DrawNext, QRect(10, 9, 20, 6)}};
}

void BillboardTest::paintSteps() {
    QFETCH(bool, scrolling);
    QFETCH(int, distance);
    QFETCH(QSize, current);
    QFETCH(std::vector<BillboardPaintStep>, steps);
    // The next picture's size is passed while holding too, where it must not add any step.
    QCOMPARE(billboardPaintSteps(QRect(2, 2, 36, 16), scrolling, distance, current, QSize(20, 8)), steps);
}

void BillboardTest::smallPictureCentredOnWhite() {
    C256ColorDib picture;
    QVERIFY(picture.LoadFromBytes(solidBmp(10, 6, {red}, 0).bytes()));
    C256ColorBillboard board;
    board.resize(width, height);
    QVERIFY(board.AddBitmap(&picture));
    QVERIFY(board.Start());
    board.show();
    const QImage image = grabbed(board);

    // x = 2 + (36 - 10) / 2 = 15, y = 2 + (16 - 6) / 2 = 7.
    for (int y = 2; y < 18; ++y) {
        // Checks each inner pixel, so a picture one pixel off centre or a gap in the white fails.
        for (int x = 2; x < 38; ++x) {
            const bool inside = x >= 15 && x < 25 && y >= 7 && y < 13;
            QCOMPARE(image.pixel(x, y), inside ? red : white);
        }
    }
    // The sunken frame: shadow outside, black inside, highlight at bottom and right.
    QCOMPARE(image.pixel(0, 0), shadow);
    QCOMPARE(image.pixel(1, 1), black);
    QCOMPARE(image.pixel(width - 1, height - 1), highlight);
    // Column 38 lies between the picture area and the outer highlight, and has the face colour.
    QCOMPARE(image.pixel(width - 2, height / 2), face);
}

void BillboardTest::largePictureSqueezed() {
    C256ColorDib picture;
    // Side by side halves make horizontal scaling visible: cutting 36 columns from the left would
    // show 30 red and 6 blue instead of 18 each.
    QVERIFY(picture.LoadFromBytes(halves(60, 30, true)));
    C256ColorBillboard board;
    board.resize(width, height);
    QVERIFY(board.AddBitmap(&picture));
    QVERIFY(board.Start());
    board.show();
    const QImage image = grabbed(board);
    // The whole picture in the 36 x 16 inner area: each half 18 columns wide.
    for (int y = 2; y < 18; ++y) {
        QVERIFY(rowIs(image, y, 2, 20, red));
        QVERIFY(rowIs(image, y, 20, 38, blue));
    }
}

void BillboardTest::onePictureScrollsToItself() {
    C256ColorDib picture;
    QVERIFY(picture.LoadFromBytes(halves(36, 16, false)));
    C256ColorBillboard board;
    board.resize(width, height);
    QVERIFY(board.AddBitmap(&picture));
    QVERIFY(board.Start());
    board.show();

    // The first 200 ticks end the hold and set the counter back to 0; the other 10 bring the
    // scroll distance k to 10.
    tickTimes(board, 200 + 10);
    // With a single picture the successor wraps to itself: (0 + 1) % 1 = 0.
    QCOMPARE(board.billboardState().next(), 0);
    QImage image = grabbed(board);
    // k = 10: the picture squeezed into rows 2..7, the groove at 8..11, the same
    // picture growing in rows 12..17; each copy red above blue.
    const struct {
        int y;
        QRgb colour;
    } rows[] = {{2, red}, {4, red}, {5, blue}, {7, blue}, {9, face}, {10, face},
                {12, red}, {14, red}, {15, blue}, {17, blue}};
    // The failing row number is given as the message, since one line checks all the rows.
    for (const auto& [y, colour] : rows) QVERIFY2(rowIs(image, y, 2, 38, colour), qPrintable(QString::number(y)));
    QVERIFY(rowIs(image, 8, 2, 38, highlight));
    QVERIFY(rowIs(image, 11, 2, 38, shadow));

    // At k = H the next picture fills the area; one tick more holds it again.
    tickTimes(board, height - 10);
    image = grabbed(board);
    QVERIFY(rowIs(image, 2, 2, 38, red));
    QVERIFY(rowIs(image, 17, 2, 38, blue));
    board.tick();
    QCOMPARE(board.billboardState().state(), BillboardState::Holding);
    QCOMPARE(board.billboardState().current(), 0);
}

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // Returning false lets the event go on to the billboard, so counting does not stop the
        // painting.
        return false;
    }
};

}  // namespace

void BillboardTest::repaintsOnlyAtHoldEndAndWhileScrolling() {
    C256ColorDib picture;
    QVERIFY(picture.LoadFromBytes(solidBmp(10, 6, {red}, 0).bytes()));
    C256ColorBillboard board;
    board.resize(width, height);
    QVERIFY(board.AddBitmap(&picture));
    PaintCounter counter;
    board.installEventFilter(&counter);
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    // The first paint has to be over before counting starts, or it would be taken for one caused
    // by a tick.
    QVERIFY(QTest::qWaitFor([&] { return counter.paints > 0; }));
    QVERIFY(board.Start());
    // Delivers any repaint that Start() asked for, so the reset below begins from a settled
    // widget.
    QCoreApplication::processEvents();
    counter.paints = 0;
    // One tick short of the hold's end, so no paint may be pending afterwards.
    tickTimes(board, 199);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    // The 200th tick ends the hold. Each tick is waited for separately because Qt merges pending
    // updates into one paint event, which would hide the second.
    board.tick();
    QVERIFY(QTest::qWaitFor([&] { return counter.paints == 1; }));
    board.tick();
    QVERIFY(QTest::qWaitFor([&] { return counter.paints == 2; }));
}

// show() is never called here, so the counter must advance without a visible window.
void BillboardTest::hiddenPaintsNothingAndKeepsCounting() {
    C256ColorDib picture;
    QVERIFY(picture.LoadFromBytes(solidBmp(10, 6, {red}, 0).bytes()));
    C256ColorBillboard board;
    board.resize(width, height);
    QVERIFY(board.AddBitmap(&picture));
    QVERIFY(board.Start());

    // The real 100 ms timer counts while the billboard is hidden.
    QVERIFY(QTest::qWaitFor([&] { return board.billboardState().counter() >= 2; }));
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(sentinel);
    // Empty flags leave out the window background that render() draws by default, so a changed
    // pixel could only come from the billboard's own painting.
    board.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    for (int y = 0; y < height; ++y) QVERIFY(rowIs(image, y, 0, width, sentinel));
}

// Creates the QApplication that the palette and the widgets need, then runs the slots.
QTEST_MAIN(BillboardTest)
#include "billboard_test.moc"
