#pragma once

#include <optional>

#include "engines/engine.h"
#include "engines/router/price_table.h"

namespace vesk::engines {

// One engine of a router's queue. Entries without a price come after every priced one when the router
// orders by price.
struct EngineQueueEntry {
    std::optional<PriceTable> price;
    EnginePtr engine;
};

}  // namespace vesk::engines
