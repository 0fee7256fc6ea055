#pragma once

#include "app/account_session.h"
#include "app/job_events.h"
#include "app/run_ui.h"
#include "common/app_log.h"

namespace vesk::app {

// What the run loop does with a job's result besides the settings page: log lines, the tray tooltip, and
// saving a session that arrived.
struct JobResultContext {
    AppLog* log = nullptr;
    RunUi* ui = nullptr;
    bool tray_exists = false;
    const SessionFile* session_file = nullptr;
};

void handle_job_result(const JobEvent& event, const JobResultContext& context);

}  // namespace vesk::app
