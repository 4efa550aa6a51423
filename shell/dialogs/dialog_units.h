#pragma once
// Dialog units to pixels, as the dialog templates are laid out: one horizontal
// unit is a quarter of the font's average character width, one vertical unit an
// eighth of its height.

#include <QFont>
#include <QRect>

namespace postbox {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int x(int units) const;
    int y(int units) const;
    // A template rectangle (position and size in dialog units) in pixels.
    QRect rect(int left, int top, int width, int height) const;

    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

private:
    int baseX_;
    int baseY_;
};

// The templates' font: 8-point sans serif, bold for the main window.
QFont dialogFont(bool bold);

}  // namespace postbox
