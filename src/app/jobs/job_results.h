#pragma once

#include "app/auth/account_session.h"
#include "app/jobs/job_events.h"
#include "app/run_ui.h"
#include "app/settings/settings_controller.h"

namespace vesk::app {

// Where a job's result goes: the settings page (which writes the log lines whether it is open or not), the
// tray tooltip, and the session file for a session that arrived.
struct JobResultContext {
    SettingsController* settings = nullptr;
    RunUi* ui = nullptr;
    bool tray_exists = false;
    const SessionFile* session_file = nullptr;
};

void handle_job_result(const JobEvent& event, const JobResultContext& context);

}  // namespace vesk::app
