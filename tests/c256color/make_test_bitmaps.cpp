// Writes the tests' resource bitmaps into the folder named by the argument.

#include "test_bitmaps.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv) {
    using namespace postbox::test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_bitmaps FOLDER\n");
        return 2;
    }
    const struct {
        int number;
        BmpFixture bitmap;
    } files[] = {
        {buttonNormal, buttonBitmap(false)},
        {buttonPressed, buttonBitmap(true)},
        {backdrop, backdropBitmap()},
    };
    for (const auto& [number, bitmap] : files) {
        // The folder must exist already, since QFile does not create directories.
        QFile out(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/%1.bmp").arg(number));
        // The first file that fails ends the run with status 1, unlike a wrong argument count,
        // which gives 2. Files written before it stay in the folder.
        if (!out.open(QIODevice::WriteOnly) || out.write(bitmap.bytes()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out.fileName()));
            return 1;
        }
    }
    return 0;
}
