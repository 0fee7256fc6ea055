/*
 * Routes one job event to the settings page, calling the page method that fits the outcome. A
 * newer version also changes the tray tooltip, and a session that arrives is saved before the page
 * hears of it. The settings pointer is dereferenced on entry, so it must be set for each event,
 * whereas the UI may be null.
 */
#include "app/jobs/job_results.h"

namespace vesk::app {

void handle_job_result(const JobEvent& event, const JobResultContext& context) {
    SettingsController& page = *context.settings;
    if (const auto* check = std::get_if<UpdateCheckEvent>(&event)) {
        if (!check->result) {
            page.on_update_check_failed(check->result.error());
        } else if (const auto& newer = *check->result) {
            page.on_update_available(
                UpdateOffer{newer->version, newer->notes_url, newer->download_url, newer->sha256});
            // The tooltip needs a tray icon to hang on, so a run without one tells only the page.
            if (context.tray_exists && context.ui != nullptr) {
                context.ui->set_tooltip("Falandro — atualização disponível");
            }
        } else {
            page.on_update_current();
        }
    } else if (const auto* progress = std::get_if<UpdateProgressEvent>(&event)) {
        page.on_download_progress(static_cast<double>(progress->percent));
    } else if (const auto* download = std::get_if<UpdateDownloadEvent>(&event)) {
        if (download->result) {
            page.on_download_done(*download->result);
        } else {
            page.on_download_failed(download->result.error());
        }
    } else if (const auto* account = std::get_if<AccountEvent>(&event)) {
        if (!account->result) {
            // A failed session refresh arrives here too, since it shares its event type with the
            // login.
            page.on_login_failed(account->result.error());
        } else if (auto saved = context.session_file->save(*account->result); saved) {
            page.on_login_saved();
        } else {
            // The login itself worked, but the session could not be written; the page gets its own
            // call for this case, with the reason from the file.
            page.on_login_not_saved(saved.error());
        }
    }
}

}  // namespace vesk::app
