/*
 * Steps through the billboard's phases: start() enters the first hold, then tick() alternates
 * between holding and scrolling, with one counter that restarts at each change.
 */
#include "shell/c256color/billboard_state.h"

namespace postbox {

bool BillboardState::start(int pictureCount) {
    if (state_ != Stopped || pictureCount <= 0) return false;
    state_ = Holding;
    current_ = 0;
    return true;
}

bool BillboardState::tick(int pictureCount, int clientHeight) {
    if (state_ == Stopped) return false;
    ++counter_;
    if (state_ == Holding) {
        if (counter_ < holdTicks_) return false;
        counter_ = 0;
        state_ = Scrolling;
        const int after = current_.value_or(0) + 1;
        // After the last picture comes position 0; a single picture scrolls to itself.
        next_ = after < pictureCount ? after : 0;
        return true;
    }
    // At height 100 distances 1 to 100 are shown, and tick 101 makes the next picture current.
    if (counter_ > static_cast<std::uint32_t>(clientHeight < 0 ? 0 : clientHeight)) {
        current_ = next_;
        counter_ = 0;
        state_ = Holding;
    }
    return true;
}

}  // namespace postbox
