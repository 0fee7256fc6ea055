/*
 * Looks up an hour's price by scanning the windows in order, with a default when none holds it.
 */
#include "engines/router/price_table.h"

namespace vesk::engines {

bool PriceWindow::contains(std::uint32_t hour) const {
    if (start_hour <= end_hour) {
        return start_hour <= hour && hour < end_hour;
    }
    // A window of 22 to 6 holds 23 (23 >= 22) and 5 (5 < 6), but not 6.
    return hour >= start_hour || hour < end_hour;
}

double PriceTable::price_at(std::uint32_t utc_hour) const {
    for (const auto& window : windows) {
        if (window.contains(utc_hour)) {
            return window.price_usd;
        }
    }
    return default_price_usd;
}

}  // namespace vesk::engines
