#pragma once
// Which page of the wizard shows, and what Back and Next offer on it.

namespace postbox::setup {

class WizardNavigation {
public:
    explicit WizardNavigation(int pageCount) : count_(pageCount) {}

    int index() const { return index_; }
    bool onFirstPage() const { return index_ == 0; }
    bool onLastPage() const { return index_ == count_ - 1; }
    bool backEnabled() const { return !onFirstPage(); }
    // Next reads "Finish" on the last page.
    const char* nextText() const { return onLastPage() ? "Finish" : "&Next >"; }

    // Moves one page on or back; false (and no move) at either end.
    bool advance();
    bool retreat();

private:
    int count_;
    int index_ = 0;
};

}  // namespace postbox::setup
