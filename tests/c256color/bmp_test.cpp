// Reading bitmap files, and drawing them through the shared palette.

#include "bmp_fixture.h"
#include "test_bitmaps.h"

#include "shell/c256color/bmp_view.h"
#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/c256color_dib.h"
#include "shell/c256color/index_table.h"
#include "shell/c256color/shared_palette.h"

#include <QTest>

#include <span>

using namespace postbox;
using namespace postbox::test;

namespace {

constexpr QRgb red = 0xffff0000;
// Opaque, because pixels read from an RGB32 image come back with alpha 0xff. Finding it again
// means that nothing was drawn there.
constexpr QRgb sentinel = 0xff123456;

// The span only points into b, so the array must outlive it and stay unchanged while it is used.
std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

QImage canvas(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(sentinel);
    return image;
}

// A 2 x 2 checkerboard of red and blue.
BmpFixture checker() {
    BmpFixture f;
    f.width = 2;
    f.colours = {red, blue};
    f.rows = {{0, 1}, {1, 0}};
    return f;
}

}  // namespace

class BmpTest : public QObject {
    Q_OBJECT
private slots:
    void colourCountAndPixelOffset_data();
    void colourCountAndPixelOffset();
    void refusedFiles_data();
    void refusedFiles();
    void drawsThroughTheSharedPalette();
    void drawsOwnColoursWithoutAnOwner();
    void stretchesWithoutBlending();
    void loadsFromResources();
};

void BmpTest::colourCountAndPixelOffset_data() {
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("tableSize");
    QTest::addColumn<int>("coloursUsed");
    QTest::addColumn<int>("count");

    QTest::newRow("8 bits, colours-used given") << 8 << 3 << 3 << 3;
    QTest::newRow("8 bits, colours-used 0: 256") << 8 << 256 << 0 << 256;
    QTest::newRow("4 bits, colours-used 0: 16") << 4 << 16 << 0 << 16;
    QTest::newRow("1 bit, colours-used 0: 2") << 1 << 2 << 0 << 2;
}

// The pixels follow the colour table: a wrong count reads the wrong pixels.
void BmpTest::colourCountAndPixelOffset() {
    QFETCH(int, bits);
    QFETCH(int, tableSize);
    QFETCH(int, coloursUsed);
    QFETCH(int, count);

    BmpFixture f;
    f.width = 9;
    f.bitCount = bits;
    // Entry 1 becomes (1, 254, 7), which the last comparison looks up. Red differs from entry to
    // entry, so a shifted table would show.
    for (int i = 0; i < tableSize; ++i) f.colours.push_back(qRgb(i, 255 - i, 7));
    f.coloursUsed = coloursUsed;
    // Only indices 0 and 1 appear, so that the same rows fit 1 bit per pixel. Nine pixels need a
    // second byte at 1 bit and half of a fifth byte at 4 bits.
    f.rows = {{1, 0, 1, 1, 0, 0, 1, 0, 1}, {0, 1, 1, 0, 1, 0, 0, 1, 1}};
    const QByteArray bytes = f.bytes();

    const auto view = BmpView::parse(bytesOf(bytes));
    QVERIFY(view);
    QCOMPARE(view->colourCount(), count);
    QCOMPARE(view->width(), 9);
    QCOMPARE(view->height(), 2);
    QCOMPARE(view->stride(), (9 * bits + 31) / 32 * 4);
    for (int row = 0; row < 2; ++row) {
        // pixelIndex counts rows as stored, from the bottom, while the fixture lists the top one
        // first: row 0 is f.rows[1].
        for (int x = 0; x < 9; ++x) QCOMPARE(view->pixelIndex(x, row), f.rows[std::size_t(1 - row)][std::size_t(x)]);
    }
    QCOMPARE(view->colour(1), (PaletteEntry{1, 254, 7, 0}));
}

void BmpTest::refusedFiles_data() {
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = checker().bytes();
    // Offsets are from the start of the file. The file header takes 14 bytes, so 14 + n is byte n
    // of the information header.
    const auto patched = [&](int at, char value) {
        QByteArray b = good;
        b[at] = value;
        return b;
    };
    QTest::newRow("not a bitmap") << patched(0, 'X');
    // The file has 70 bytes: 14 + 40 for the headers, 8 for two colours and 8 for two rows of
    // stride 4. The byte cut off is mere padding, yet the file must be refused.
    QTest::newRow("truncated pixel data") << good.left(good.size() - 1);
    QTest::newRow("header only") << good.left(14 + 40);
    QTest::newRow("compressed") << patched(14 + 16, 1);
    QTest::newRow("24 bits") << patched(14 + 14, 24);
    // Sets the top byte of the height, which makes the signed value negative.
    QTest::newRow("top-down rows") << patched(14 + 11, char(0xff));
    QTest::newRow("zero width") << patched(14 + 4, 0);
    // Sets the top byte of the colours-used field, so that the count becomes 0x10000002 instead of
    // 2.
    QTest::newRow("colour table beyond the file") << patched(14 + 35, 0x10);
}

void BmpTest::refusedFiles() {
    QFETCH(QByteArray, bytes);
    QVERIFY(!BmpView::parse(bytesOf(bytes)));
    C256ColorDib dib;
    QVERIFY(!dib.LoadFromBytes(bytes));
    QVERIFY(!dib.isLoaded());
    QImage image = canvas(4, 4);
    QPainter painter(&image);
    QCOMPARE(dib.Draw(painter, 0, 0, 4, 4), 0);
}

// The colours on screen are the palette's entries: changing the entry an index
// maps to changes the drawn pixel.
void BmpTest::drawsThroughTheSharedPalette() {
    C256ColorDialog owner;
    // The palette must be set up before loading, since loading merges the bitmap's colours: red
    // becomes entry 0 and blue entry 1.
    QVERIFY(owner.OnInitDialog());
    C256ColorDib dib;
    QVERIFY(dib.LoadFromBytes(checker().bytes()));
    SharedPalette& palette = C256ColorDialog::sharedPalette();
    QCOMPARE(palette.size(), 2);
    palette.setEntry(1, PaletteEntry{0, 200, 0, 0});

    QImage image = canvas(4, 4);
    {
        QPainter painter(&image);
        QCOMPARE(dib.Draw(painter, 1, 1), 2);
    }
    QCOMPARE(image.pixel(1, 1), red);
    QCOMPARE(image.pixel(2, 1), qRgb(0, 200, 0));
    QCOMPARE(image.pixel(1, 2), qRgb(0, 200, 0));
    QCOMPARE(image.pixel(0, 0), sentinel);
    QCOMPARE(image.pixel(3, 3), sentinel);

    // An index beyond the palette (a palette made anew) falls back to the bitmap's colour.
    palette.reset({});
    QCOMPARE(dib.image().pixel(1, 0), blue);
}

void BmpTest::drawsOwnColoursWithoutAnOwner() {
    QCOMPARE(C256ColorDialog::paletteOwner(), nullptr);
    // If the shared palette were used, index 0 would be drawn as (9, 9, 9). The size check below
    // also shows that loading added nothing.
    C256ColorDialog::sharedPalette().reset({PaletteEntry{9, 9, 9, 0}});
    BmpFixture four = checker();
    four.bitCount = 4;
    C256ColorDib dib;
    QVERIFY(dib.LoadFromBytes(four.bytes()));
    QVERIFY(!dib.indexTable());
    QCOMPARE(C256ColorDialog::sharedPalette().size(), 1);
    const QImage image = dib.image();
    QCOMPARE(image.pixel(0, 0), red);
    QCOMPARE(image.pixel(1, 0), blue);
    QCOMPARE(image.pixel(0, 1), blue);
}

void BmpTest::stretchesWithoutBlending() {
    C256ColorDib dib;
    QVERIFY(dib.LoadFromBytes(checker().bytes()));
    QImage image = canvas(9, 7);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // The last two arguments are the right and bottom edges, not a size: columns 1 to 7 and
        // rows 1 to 5 are covered, and (8, 6) keeps the sentinel. The result is 2 although the
        // target is 5 rows high.
        QCOMPARE(dib.Draw(painter, 1, 1, 8, 6), 2);
    }
    for (int y = 1; y < 6; ++y) {
        for (int x = 1; x < 8; ++x) {
            const QRgb p = image.pixel(x, y);
            QVERIFY2(p == red || p == blue, qPrintable(QStringLiteral("blended at %1,%2").arg(x).arg(y)));
        }
    }
    QCOMPARE(image.pixel(1, 1), red);
    QCOMPARE(image.pixel(7, 1), blue);
    QCOMPARE(image.pixel(7, 5), red);
    QCOMPARE(image.pixel(0, 0), sentinel);
    QCOMPARE(image.pixel(8, 6), sentinel);
}

void BmpTest::loadsFromResources() {
    C256ColorDib dib;
    QVERIFY(dib.LoadFromResource(buttonNormal));
    QCOMPARE(dib.width(), 12);
    QCOMPARE(dib.height(), 8);
    QCOMPARE(dib.image().pixel(11, 2), green);

    // A failed load also drops the bitmap loaded before it.
    QVERIFY(!dib.LoadFromResource(4242));
    QVERIFY(!dib.isLoaded());
    QCOMPARE(dib.width(), 0);
}

QTEST_MAIN(BmpTest)
#include "bmp_test.moc"
