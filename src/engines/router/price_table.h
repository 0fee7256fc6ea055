#pragma once

#include <cstdint>
#include <vector>

namespace vesk::engines {

// A price that applies during some UTC hours of the day.
struct PriceWindow {
    double price_usd = 0.0;  // per minute of audio
    std::uint32_t start_hour = 0;
    std::uint32_t end_hour = 0;

    // start <= hour < end; a window with start > end runs across midnight; start == end is empty.
    bool contains(std::uint32_t hour) const;
};

// What one minute of audio costs on an engine, in US dollars, by UTC hour.
struct PriceTable {
    double default_price_usd = 0.0;
    std::vector<PriceWindow> windows;  // the first window containing the hour wins

    double price_at(std::uint32_t utc_hour) const;
};

}  // namespace vesk::engines
