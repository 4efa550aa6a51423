#pragma once
// A picture control that holds each of its pictures for a while, then scrolls
// vertically to the next.

#include <QFrame>

namespace postbox {

class C256ColorDib;

class C256ColorBillboard : public QFrame {
    Q_OBJECT
public:
    explicit C256ColorBillboard(QWidget* parent = nullptr);
    ~C256ColorBillboard() override;

    // Appends a picture (not owned); false for none.
    bool AddBitmap(C256ColorDib* picture);
    // Starts the 100 ms timer; false when already started or without pictures.
    bool Start();
};

}  // namespace postbox
