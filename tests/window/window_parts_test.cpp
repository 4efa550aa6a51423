// The window's pure parts: the tree's images cut from their strip, and the
// tray icon's picture taken from its icon resource.

#include <QApplication>
#include <QTest>

#include <QTreeWidget>

#include "platform/socket.h"
#include "shell/window/gateway_tray.h"
#include "shell/window/listen_report.h"
#include "shell/window/postbox_branch.h"
#include "shell/window/tree_images.h"

using namespace postbox;

class WindowPartsTest : public QObject {
    Q_OBJECT
private slots:
    void treeImagesAreCutWithWhiteTransparent();
    void treeImagesOfTheResourceStrip();
    void trayIconIsTheSixteenPixelImage();
    void childrenFollowTheirEntries();
    void portsInUseAreNamedWithTheReason();
};

void WindowPartsTest::treeImagesAreCutWithWhiteTransparent()
{
    // Four 16-pixel columns, each its own colour, each with a white pixel, and
    // a ragged remainder that makes no image.
    const QRgb colours[] = {qRgb(200, 0, 0), qRgb(0, 160, 0), qRgb(250, 250, 250), qRgb(0, 0, 128)};
    QImage strip(64 + 5, 16, QImage::Format_RGB32);
    for (int x = 0; x < strip.width(); ++x)
        for (int y = 0; y < 16; ++y)
            strip.setPixel(x, y, colours[std::min(x / 16, 3)]);
    for (int i = 0; i < 4; ++i)
        strip.setPixel(i * 16 + 3, 7, qRgb(255, 255, 255));

    const QList<QImage> images = cutTreeImages(strip);
    QCOMPARE(images.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(images[i].size(), QSize(16, 16));
        QCOMPARE(images[i].pixel(0, 0), colours[i] | 0xff000000u);  // nearly white stays
        QCOMPARE(qAlpha(images[i].pixel(3, 7)), 0);
        QCOMPARE(qAlpha(images[i].pixel(15, 15)), 255);
    }
    QVERIFY(cutTreeImages(QImage()).isEmpty());
    QVERIFY(cutTreeImages(QImage(64, 8, QImage::Format_RGB32)).isEmpty());

    // The selected state shows the same picture, untinted.
    const QList<QIcon> icons = treeIcons(images);
    QCOMPARE(icons[1].pixmap(16, QIcon::Selected).toImage().convertToFormat(QImage::Format_ARGB32),
             images[1].convertToFormat(QImage::Format_ARGB32));
}

void WindowPartsTest::treeImagesOfTheResourceStrip()
{
    const QImage strip(QStringLiteral(":/bitmaps/100.bmp"));
    QVERIFY2(!strip.isNull(), "bitmap 100 is a resource");
    QCOMPARE(strip.size(), QSize(64, 16));
    const QList<QImage> images = cutTreeImages(strip);
    QCOMPARE(images.size(), 4);
    // Each picture has a transparent surround and a body of its own.
    for (const QImage& image : images) {
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                opaque += qAlpha(image.pixel(x, y)) == 255;
        QVERIFY(opaque > 40);
    }
    QVERIFY(images[0] != images[1]);
}

void WindowPartsTest::trayIconIsTheSixteenPixelImage()
{
    const QIcon icon = trayIconPicture();
    QVERIFY2(!icon.isNull(), "icon 107 is a resource");
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(16, 16)});
}

// A branch's children brought up to date: shown entries keep their items and
// places, gone ones and second items of one entry go, new ones come first.
void WindowPartsTest::childrenFollowTheirEntries()
{
    QTreeWidgetItem root(QStringList{"fred"});
    auto shown = [&] {
        QList<BranchChild> children;
        for (int i = 0; i < root.childCount(); ++i)
            children.append({entryOf(*root.child(i)), root.child(i)->text(0)});
        return children;
    };
    const BranchChild a{1, "a"}, b{2, "b"}, c{3, "c"}, d{4, "d"}, same{5, "a"};
    updateChildren(root, {a, b}, {});
    QCOMPARE(shown(), (QList<BranchChild>{b, a}));  // each new one first, in the branch's order
    QTreeWidgetItem* itemOfA = root.child(1);
    updateChildren(root, {a, b, c, same}, {});
    QCOMPARE(shown(), (QList<BranchChild>{same, c, b, a}));
    QCOMPARE(root.child(3), itemOfA);
    updateChildren(root, {a, same, d}, {});  // b and c gone
    QCOMPARE(shown(), (QList<BranchChild>{d, same, a}));
    QCOMPARE(root.child(2), itemOfA);
    root.addChild(root.child(2)->clone());  // a second item of one entry
    updateChildren(root, {a, same, d}, {});
    QCOMPARE(shown(), (QList<BranchChild>{d, same, a}));
    updateChildren(root, {}, {});
    QCOMPARE(root.childCount(), 0);
}

void WindowPartsTest::portsInUseAreNamedWithTheReason()
{
    int error = 0;
    auto taken = listenOn("127.0.0.1", 0, 1, error);
    QVERIFY(taken);
    std::uint16_t freePort = 0;
    {
        auto probe = listenOn("127.0.0.1", 0, 1, error);
        QVERIFY(probe);
        freePort = localPort(*probe);
    }
    ServiceOptions options;
    options.listenAddress = "127.0.0.1";
    options.smtpPort = localPort(*taken);
    options.pop3Port = freePort;
    options.imapPort = 0;  // turned off: not tried, not named
    const auto ports = probeServerPorts(options);
    QCOMPARE(ports.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(ports[0].line()),
             QString("SMTP server cannot listen on 127.0.0.1:%1: Address already in use").arg(options.smtpPort));
    QCOMPARE(QString::fromStdString(ports[1].line()), QString("POP3 server listening on 127.0.0.1:%1").arg(freePort));
    // The probe let go of the free port again.
    QVERIFY(listenOn("127.0.0.1", freePort, 1, error));

    options.listenAddress.clear();
    options.smtpPort = freePort;
    QCOMPARE(QString::fromStdString(probeServerPorts(options)[0].line()),
             QString("SMTP server listening on port %1 of every local address").arg(freePort));
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    WindowPartsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_parts_test.moc"
