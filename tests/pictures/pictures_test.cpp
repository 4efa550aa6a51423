// The pictures compiled into both programs: each resource is found without
// Q_INIT_RESOURCE, has its size and depth, and the 8-bit ones fit one palette.

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QtTest>

namespace {

// Little-endian fields of a BMP file: info header at 14, depth at 28.
quint32 field(const QByteArray& bytes, int offset, int size) {
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<quint8>(bytes[offset + i]);
    return value;
}

QByteArray resource(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage bitmap(int number) {
    return QImage(QStringLiteral(":/bitmaps/%1.bmp").arg(number));
}

// Colours of the table entries that some pixel uses.
QSet<QRgb> usedColours(const QImage& image) {
    QSet<QRgb> used;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            used.insert(image.color(image.pixelIndex(x, y)));
    return used;
}

}  // namespace

class PicturesTest : public QObject {
    Q_OBJECT

private slots:
    void bitmapsHaveTheirSizesAndDepths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bits");
        QTest::newRow("tree images") << ":/bitmaps/100.bmp" << 64 << 16 << 4;
        for (const char* n : {"111", "112", "113"})
            QTest::newRow(n) << QStringLiteral(":/bitmaps/%1.bmp").arg(n) << 388 << 48 << 8;
        QTest::newRow("backdrop") << ":/bitmaps/117.bmp" << 390 << 206 << 8;
        QTest::newRow("button") << ":/bitmaps/118.bmp" << 240 << 80 << 8;
        QTest::newRow("button pressed") << ":/bitmaps/119.bmp" << 240 << 80 << 8;
        QTest::newRow("setup picture") << ":/setup/105.bmp" << 120 << 240 << 4;
        QTest::newRow("setup folder") << ":/setup/111.bmp" << 16 << 16 << 4;
    }

    void bitmapsHaveTheirSizesAndDepths() {
        QFETCH(QString, path);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, bits);
        const QByteArray bytes = resource(path);
        QVERIFY2(bytes.size() > 54, qPrintable(path + " is not a resource"));
        QCOMPARE(bytes.left(2), QByteArray("BM"));
        QCOMPARE(field(bytes, 14, 4), 40u);
        QCOMPARE(field(bytes, 18, 4), quint32(width));
        QCOMPARE(field(bytes, 22, 4), quint32(height));  // positive: rows bottom-up
        QCOMPARE(field(bytes, 28, 2), quint32(bits));
        QCOMPARE(field(bytes, 30, 4), 0u);               // not compressed
        const quint32 colours = field(bytes, 46, 4) ? field(bytes, 46, 4) : 1u << bits;
        const quint32 stride = (width * bits + 31) / 32 * 4;
        QCOMPARE(field(bytes, 10, 4), 54 + 4 * colours);
        QCOMPARE(quint32(bytes.size()), 54 + 4 * colours + stride * height);
        const QImage image(path);
        QCOMPARE(image.size(), QSize(width, height));
    }

    // White is the transparent colour of the tree's and the picker's images.
    void transparentStripsHaveAWhiteGround() {
        for (const char* path : {":/bitmaps/100.bmp", ":/setup/111.bmp"}) {
            const QImage image(QString::fromLatin1(path));
            QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
            QVERIFY(usedColours(image).size() > 4);
        }
    }

    void iconsHoldTheirImages_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("program") << ":/icons/102.ico" << QList<int>{32, 16};
        QTest::newRow("tray") << ":/icons/107.ico" << QList<int>{32, 16};
        QTest::newRow("110") << ":/icons/110.ico" << QList<int>{32};
    }

    void iconsHoldTheirImages() {
        QFETCH(QString, path);
        QFETCH(QList<int>, sizes);
        const QByteArray bytes = resource(path);
        QCOMPARE(int(field(bytes, 4, 2)), int(sizes.size()));
        QImageReader reader(path);
        QCOMPARE(reader.imageCount(), int(sizes.size()));
        for (int i = 0; i < int(sizes.size()); ++i) {
            const int entry = 6 + 16 * i;
            QCOMPARE(field(bytes, entry + 6, 2), 4u);  // 16 colours
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QCOMPARE(image.size(), QSize(sizes[i], sizes[i]));
            QVERIFY(image.hasAlphaChannel());
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(image.pixel(sizes[i] / 2, sizes[i] / 2)), 255);
        }
    }

    void launcherIconsLoad() {
        for (int size : {16, 32, 48, 64, 128, 256}) {
            const QImage image(QStringLiteral(":/icons/wendmoor-postbox-%1.png").arg(size));
            QCOMPARE(image.size(), QSize(size, size));
            QVERIFY(image.hasAlphaChannel());
        }
    }

    // Merged in load order into one palette of 256 entries, every colour stays exact.
    void eightBitPicturesFitOnePalette() {
        QSet<QRgb> all;
        for (int n : {118, 119, 111, 112, 113, 117}) {
            const QImage image = bitmap(n);
            QCOMPARE(image.format(), QImage::Format_Indexed8);
            all.unite(usedColours(image));
        }
        QVERIFY2(all.size() <= 256, qPrintable(QString::number(all.size())));
    }

    // The bottom-left pixel is the key colour, shown as the button face: it has
    // the same index in both states, lies around the plate and nowhere on it,
    // and no other colour of the button is the same.
    void fingerButtonKeyColour() {
        const QImage normal = bitmap(118);
        const QImage pressed = bitmap(119);
        const int key = normal.pixelIndex(0, normal.height() - 1);
        QCOMPARE(pressed.pixelIndex(0, pressed.height() - 1), key);
        QCOMPARE(pressed.color(key), normal.color(key));
        for (const QImage& image : {normal, pressed}) {
            QCOMPARE(image.pixelIndex(image.width() - 1, 0), key);
            QVERIFY(image.pixelIndex(image.width() / 2, image.height() / 2) != key);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const int index = image.pixelIndex(x, y);
                    if (index != key)
                        QVERIFY(image.color(index) != image.color(key));
                }
        }
    }
};

QTEST_MAIN(PicturesTest)
#include "pictures_test.moc"
