// Merging bitmap colours into the shared palette, and the palette's owner.

#include "bmp_fixture.h"

#include "shell/c256color/bmp_view.h"
#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/c256color_dib.h"
#include "shell/c256color/index_table.h"
#include "shell/c256color/merge_bitmap_colors.h"
#include "shell/c256color/shared_palette.h"

#include <QTest>

#include <cstring>
#include <span>

using namespace postbox;
using namespace postbox::test;

namespace {

constexpr QRgb red = 0xffff0000;
constexpr QRgb green = 0xff00ff00;
constexpr QRgb blue = 0xff0000ff;
constexpr QRgb white = 0xffffffff;
constexpr QRgb cyan = 0xff00ffff;
constexpr QRgb yellow = 0xffffff00;
constexpr QRgb magenta = 0xffff00ff;
constexpr QRgb black = 0xff000000;

// Entries the palette had before a merge carry this flag, which matching ignores.
constexpr std::uint8_t earlierFlag = 1;

std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

// The alpha byte of c is dropped, and the entry's fourth member is the flags instead.
PaletteEntry entryOf(QRgb c, std::uint8_t flags = 0) {
    return PaletteEntry{std::uint8_t(qRed(c)), std::uint8_t(qGreen(c)), std::uint8_t(qBlue(c)), flags};
}

// Entry i is grey level i. With greys 0 to 253 in the palette-full row, (254, 254, 254) maps to
// entry 253, while (250, 5, 5) is closest to the red just added at 254.
QList<QRgb> greys(int count) {
    QList<QRgb> list;
    for (int i = 0; i < count; ++i) list.append(qRgb(i, i, i));
    return list;
}

BmpFixture oneRow(const std::vector<QRgb>& colours, const std::vector<int>& pixels) {
    BmpFixture f;
    f.width = int(pixels.size());
    f.colours = colours;
    f.rows = {pixels};
    return f;
}

}  // namespace

class MergeTest : public QObject {
    Q_OBJECT
private slots:
    void merge_data();
    void merge();
    void onlyEightBitBitmapsGetATable();
    void paletteOwnerIsTheFirstDialog();
    void bitmapsMergeInLoadOrder();
};

// indices lists the start of the 256-entry table, one per bitmap colour; merge() expects 0 in the
// rest. after lists the entire palette.
void MergeTest::merge_data() {
    QTest::addColumn<QList<QRgb>>("before");
    QTest::addColumn<QByteArray>("bitmap");
    QTest::addColumn<QList<int>>("indices");
    QTest::addColumn<QList<QRgb>>("after");

    QTest::newRow("all colours present: nothing added")
        << QList<QRgb>{red, green, blue, white} << oneRow({blue, red}, {0, 1, 0}).bytes() << QList<int>{2, 0}
        << QList<QRgb>{red, green, blue, white};

    // The pixels use the colours in the order 2, 1, 0, yet cyan gets entry 1 and yellow entry 2:
    // pixels only decide whether a colour is used.
    QTest::newRow("new colours appended in colour-table order")
        << QList<QRgb>{red} << oneRow({red, cyan, yellow}, {2, 1, 0}).bytes() << QList<int>{0, 1, 2}
        << QList<QRgb>{red, cyan, yellow};

    // Two slots left: red and green take them, the rest go to the nearest entry,
    // which may be one this merge added.
    QTest::newRow("palette full: nearest entry")
        << greys(254) << oneRow({red, green, qRgb(250, 5, 5), qRgb(254, 254, 254)}, {0, 1, 2, 3}).bytes()
        << QList<int>{254, 255, 254, 253} << (greys(254) << red << green);

    // Only index 2 occurs in the pixels, so blue alone is appended. The 0 for the unused colours
    // looks the same as a real mapping to entry 0.
    QTest::newRow("unused table entries: no entry, index 0")
        << QList<QRgb>{white} << oneRow({red, green, blue}, {2, 2}).bytes() << QList<int>{0, 0, 1}
        << QList<QRgb>{white, blue};

    // Neither red matches an earlier entry, so each is appended; the second does not find the
    // first.
    QTest::newRow("colour twice in the table: two entries")
        << QList<QRgb>{white} << oneRow({red, red}, {0, 1}).bytes() << QList<int>{1, 2}
        << QList<QRgb>{white, red, red};

    // The first match among the entries from before; the entries this merge
    // appends are not searched.
    QTest::newRow("exact match only among the earlier entries")
        << QList<QRgb>{red, green, red} << oneRow({red, blue, blue}, {0, 1, 2}).bytes()
        << QList<int>{0, 3, 4} << QList<QRgb>{red, green, red, blue, blue};

    // Rows of 3 pixels padded to 4 bytes with index 5; the top row, stored last,
    // holds the only pixel of index 4.
    BmpFixture padded;
    padded.width = 3;
    padded.colours = {red, green, blue, black, cyan, magenta};
    padded.rows = {{0, 0, 4}, {0, 0, 0}};
    // The stored bytes are 0 0 0 5, then 0 0 4 5. Counting padding would add magenta, and stopping
    // before the last row would lose cyan.
    padded.padByte = 5;
    QTest::newRow("padded rows: every pixel, no padding")
        << QList<QRgb>{} << padded.bytes() << QList<int>{0, 0, 0, 0, 1, 0} << QList<QRgb>{red, cyan};

    // Index 7 has no colour in a table of one, so it must neither add an entry nor read past the
    // table.
    QTest::newRow("pixel beyond the colour count ignored")
        << QList<QRgb>{} << oneRow({red}, {0, 7}).bytes() << QList<int>{0} << QList<QRgb>{red};
}

void MergeTest::merge() {
    QFETCH(QList<QRgb>, before);
    QFETCH(QByteArray, bitmap);
    QFETCH(QList<int>, indices);
    QFETCH(QList<QRgb>, after);

    SharedPalette palette;
    std::vector<PaletteEntry> entries;
    for (QRgb c : before) entries.push_back(entryOf(c, earlierFlag));
    palette.reset(entries);

    const auto view = BmpView::parse(bytesOf(bitmap));
    QVERIFY(view);
    const std::unique_ptr<IndexTable> table = mergeBitmapColors(palette, *view);
    QVERIFY(table);

    // All 256 slots are compared, so a stray write behind the bitmap's own colours shows up too.
    for (int i = 0; i < 256; ++i) {
        const int expected = i < indices.size() ? indices[i] : 0;
        QCOMPARE(int(table->indices[std::size_t(i)]), expected);
    }
    QCOMPARE(palette.size(), int(after.size()));
    for (int i = 0; i < palette.size(); ++i) {
        // Earlier entries keep their flag and the added ones have 0, which shows that the merge
        // leaves existing entries untouched.
        const std::uint8_t flags = i < before.size() ? earlierFlag : 0;
        QCOMPARE(palette.entry(i), entryOf(after[i], flags));
    }
}

void MergeTest::onlyEightBitBitmapsGetATable() {
    BmpFixture four = oneRow({red, green}, {1, 0, 1});
    four.bitCount = 4;
    SharedPalette palette;
    const QByteArray bytes = four.bytes();
    const auto view = BmpView::parse(bytesOf(bytes));
    QVERIFY(view);
    // A null table is the expected result, with both colours used by pixels and still none added
    // to the palette.
    QVERIFY(!mergeBitmapColors(palette, *view));
    QCOMPARE(palette.size(), 0);
}

void MergeTest::paletteOwnerIsTheFirstDialog() {
    QCOMPARE(C256ColorDialog::paletteOwner(), nullptr);
    SharedPalette& palette = C256ColorDialog::sharedPalette();
    palette.reset({entryOf(red)});
    {
        C256ColorDialog first;
        C256ColorDialog second;
        QCOMPARE(C256ColorDialog::paletteOwner(), &first);

        // Only the owner creates the palette: from a system palette of no entries.
        QVERIFY(second.OnInitDialog());
        // The red entry put in above survives the second dialog's start-up; the owner's then
        // empties the palette.
        QCOMPARE(palette.size(), 1);
        QVERIFY(first.OnInitDialog());
        QCOMPARE(palette.size(), 0);
    }
    // Both dialogs are destroyed at the end of the block, which frees the place for the next one
    // created.
    QCOMPARE(C256ColorDialog::paletteOwner(), nullptr);
    C256ColorDialog later;
    QCOMPARE(C256ColorDialog::paletteOwner(), &later);
}

void MergeTest::bitmapsMergeInLoadOrder() {
    C256ColorDialog owner;
    QVERIFY(owner.OnInitDialog());

    C256ColorDib first;
    C256ColorDib second;
    const QByteArray firstBytes = oneRow({red, green}, {0, 1}).bytes();
    // The order fixes the indices: red 0 and green 1 from the first bitmap, then blue 2 and cyan
    // 3. Green of the second matches entry 1, because entries from an earlier load count as
    // present before the merge.
    QVERIFY(first.LoadFromBytes(firstBytes));
    QVERIFY(second.LoadFromBytes(oneRow({blue, green, cyan}, {0, 1, 2}).bytes()));

    const SharedPalette& palette = C256ColorDialog::sharedPalette();
    QCOMPARE(palette.size(), 4);
    QCOMPARE(palette.entry(3), entryOf(cyan));
    QVERIFY(first.indexTable() && second.indexTable());
    QCOMPARE(int(second.indexTable()->indices[1]), 1);
    // The table starts with a copy of the bitmap's 40-byte header.
    QCOMPARE(std::memcmp(first.indexTable()->header.data(), firstBytes.constData() + 14, 40), 0);
}

QTEST_MAIN(MergeTest)
#include "merge_test.moc"
