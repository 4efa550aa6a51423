#pragma once
// A dialog base class whose first instance owns the one palette shared by every
// 256-colour bitmap the program draws.

#include <QDialog>

#include <memory>

namespace postbox {

class BmpView;
class SharedPalette;
struct IndexTable;

class C256ColorDialog : public QDialog {
    Q_OBJECT
public:
    explicit C256ColorDialog(QWidget* parent = nullptr);
    ~C256ColorDialog() override;

    // The dialog initialisation: the palette owner creates the shared palette
    // from the system palette. False when it cannot be made.
    virtual bool OnInitDialog();
    virtual bool RealizeOnActivate();
    virtual void RealizeOnPaletteChange(QWidget* changedBy);

    // The first C256ColorDialog constructed and not yet destroyed, or none.
    static C256ColorDialog* paletteOwner();

    // The palette every bitmap is drawn through; empty until bitmaps merge into
    // it. It lives until the program ends.
    static SharedPalette& sharedPalette();

    // Adds the colours the bitmap uses to the shared palette; the bitmap's index
    // table (header part left zero), or none.
    std::unique_ptr<IndexTable> MergeBitmapColors(const BmpView& bitmap);

protected:
    // Activation and palette changes repaint the window.
    void changeEvent(QEvent* event) override;
};

}  // namespace postbox
