/*
 * Moves the page index one step at a time, refusing to pass the first or last page.
 */
#include "setup/wizard_navigation.h"

namespace postbox::setup {

bool WizardNavigation::advance()
{
    if (onLastPage())
        return false;
    ++index_;
    return true;
}

bool WizardNavigation::retreat()
{
    if (onFirstPage())
        return false;
    --index_;
    return true;
}

}  // namespace postbox::setup
