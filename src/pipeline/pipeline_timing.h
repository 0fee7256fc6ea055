#pragma once

#include <chrono>

#include "pipeline/backoff.h"

namespace vesk::pipeline {

// Every wait of a direction, with the product's values as defaults; tests shrink them instead of sleeping.
struct PipelineTiming {
    std::chrono::milliseconds open_deadline{15'000};
    BackoffTable backoff = kBackoffTable;
    // A session that fails this soon after opening did not really succeed: the back-off keeps growing
    // instead of starting over, so a service that drops every session at once is not hammered.
    std::chrono::milliseconds quick_failure_window{5'000};
    std::chrono::milliseconds buffer_max_age{2'000};
    std::chrono::milliseconds capture_read_timeout{20};
    std::chrono::milliseconds tick_interval{1'000};
    std::chrono::milliseconds sample_loss_interval{5'000};
    std::chrono::milliseconds metrics_interval{60'000};
};

}  // namespace vesk::pipeline
