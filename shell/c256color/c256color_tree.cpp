#include "shell/c256color/c256color_tree.h"

namespace postbox {

C256ColorTree::C256ColorTree(QWidget* parent) : QTreeWidget(parent) {}
C256ColorTree::~C256ColorTree() = default;
void C256ColorTree::SetBackdrop(int) {}

}  // namespace postbox
