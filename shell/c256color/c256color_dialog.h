#pragma once
// A dialog base class whose first instance owns the one palette shared by every
// 256-colour bitmap the program draws.

#include <QDialog>

namespace postbox {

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
};

}  // namespace postbox
