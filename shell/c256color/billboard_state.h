#pragma once
// The billboard's timing: stopped, holding the current picture for a number of
// ticks, then scrolling one pixel per tick to the next picture.

#include <cstdint>
#include <optional>

namespace postbox {

class BillboardState {
public:
    enum State { Stopped = 0, Holding = 1, Scrolling = 2 };

    static constexpr std::uint32_t defaultHoldTicks = 200;

    // Holding the first picture; false when already started or without pictures.
    bool start(int pictureCount);
    // One timer tick for a list of pictureCount pictures in a control
    // clientHeight pixels high. True when the control must repaint: at the end
    // of a hold and on every tick of a scroll. Ignored while stopped.
    bool tick(int pictureCount, int clientHeight);

    State state() const { return state_; }
    // Positions in the picture list.
    std::optional<int> current() const { return current_; }
    std::optional<int> next() const { return next_; }
    // Ticks in this state; while scrolling also the distance scrolled.
    std::uint32_t counter() const { return counter_; }
    std::uint32_t holdTicks() const { return holdTicks_; }

private:
    State state_ = Stopped;
    std::optional<int> current_;
    std::optional<int> next_;
    std::uint32_t counter_ = 0;
    std::uint32_t holdTicks_ = defaultHoldTicks;
};

}  // namespace postbox
