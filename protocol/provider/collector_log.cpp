/*
 * Turns a collection's counts into its summary line and reads the collecting period from the
 * options.
 */
#include "protocol/provider/collector_log.h"

#include "core/server_context.h"

namespace postbox {

std::string CollectionCounts::summary() const
{
    // One lock spans the whole text, so all its numbers come from the same moment;
    // collectedCount() would lock again and must not be called here.
    std::lock_guard lock(mutex_);
    std::string text = std::to_string(collected_) + (collected_ == 1 ? " message collected" : " messages collected");
    for (std::size_t reason = 0; reason < kLeftReasons; ++reason)
        if (left_[reason] > 0)
            text += ", " + std::to_string(left_[reason]) + " left on the server: " + kLeftReasonTexts[reason];
    return text;
}

std::chrono::milliseconds collectPeriod(const ServerContext& context)
{
    return context.options().collectEvery;
}

}  // namespace postbox
