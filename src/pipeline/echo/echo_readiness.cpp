/*
 * Counts good checks in a row; a missing or low value restarts the count, and once ready only
 * `lose` changes the state.
 */
#include "pipeline/echo/echo_readiness.h"

namespace vesk::pipeline {

bool EchoReadiness::check(std::optional<double> erle_db) {
    if (ready_) {
        return true;
    }
    const bool good = erle_db && *erle_db >= kGoodErleDb;
    consecutive_good_ = good ? consecutive_good_ + 1 : 0;
    ready_ = good && consecutive_good_ >= kGoodChecksNeeded;
    return ready_;
}

void EchoReadiness::lose() {
    ready_ = false;
    consecutive_good_ = 0;
}

}  // namespace vesk::pipeline
