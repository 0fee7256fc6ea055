/*
 * Records the outcome of one background job in the log, and for two kinds of result does something
 * more: a newer version changes the tray tooltip, and an account session is saved to disk. The
 * event is a variant, so at most one branch runs per call. The log must be set for any event, and
 * the session file for a successful account event.
 */
#include "app/job_results.h"

#include <fmt/format.h>

namespace vesk::app {

void handle_job_result(const JobEvent& event, const JobResultContext& context) {
    AppLog& log = *context.log;
    if (const auto* check = std::get_if<UpdateCheckEvent>(&event)) {
        if (!check->result) {
            log.line(fmt::format("aviso: checagem de versão: {}", check->result.error()));
        } else if (const auto& newer = *check->result) {
            // A check that succeeded without finding a newer version fails this condition and
            // leaves no log line.
            log.line(fmt::format("atualização disponível: {}", newer->version));
            if (context.tray_exists && context.ui != nullptr) {
                context.ui->set_tooltip("Falandro — atualização disponível");
            }
        }
    } else if (const auto* download = std::get_if<UpdateDownloadEvent>(&event)) {
        if (download->result) {
            log.line(fmt::format("atualização baixada em {}", download->result->string()));
        } else {
            log.line(fmt::format("aviso: download da atualização: {}", download->result.error()));
        }
    } else if (const auto* account = std::get_if<AccountEvent>(&event)) {
        if (!account->result) {
            log.line(fmt::format("aviso: login: {}", account->result.error()));
        } else if (auto saved = context.session_file->save(*account->result); saved) {
            // Success is logged only after the save worked, because a session that was not stored
            // would be lost when the program ends.
            log.line("login concluído; sessão guardada");
        } else {
            log.line(fmt::format("aviso: sessão não gravada: {}", saved.error()));
        }
    }
    // Progress only reaches the settings page.
}

}  // namespace vesk::app
