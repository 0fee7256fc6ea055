/*
 * Takes the program from its arguments to a running translator or a single text command.
 * main_entry() first sets up instance control and the fatal recorder, then gathers the API keys,
 * settles the configuration path and carries over an older configuration if needed, and only then
 * looks at the first word. The order matters, because the commands use the keys and the path
 * prepared before them. Failures that end the program go through error_exit(), which does not
 * return, so the code after such a call can rely on the value it checked.
 */
#include "app/startup.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/ata/ata_generator.h"
#include "app/cables_command.h"
#include "app/config.h"
#include "app/devices_command.h"
#include "app/keys/dotenv.h"
#include "app/keys/key_source.h"
#include "app/keys/key_store.h"
#include "app/run.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"
#include "common/utf8_path.h"
#include "platform/fatal_recorder.h"
#include "platform/instance_control.h"
#include "platform/paths.h"

namespace vesk::app {

namespace {

std::filesystem::path default_config_dir() {
    return default_config_path().parent_path();
}

// Writes the bytes by length, so a percent sign in a message is plain text and not a format. The
// flush makes the text visible at once, even when a long run follows.
void print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Arguments are bytes on Linux; a word that is not UTF-8 is shown with replacement characters.
std::string printable(std::string_view s) {
    std::string out;
    // The loop has no step of its own: decode_utf8 moves i past what it read, and start keeps
    // where that began. For "a", a lone byte FF and "b", the result is "a", the replacement
    // character U+FFFD and "b".
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        bool valid = true;
        text::decode_utf8(s, i, valid);
        out += valid ? std::string(s.substr(start, i - start)) : std::string("\xEF\xBF\xBD");
    }
    return out;
}

// Overwrites an existing target. The error text names the source file, since the callers pass it
// on without adding a path.
std::expected<void, std::string> copy_one(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", utf8_of(from), files::describe(ec)));
    }
    return {};
}

// std::exit does not destroy the caller's local objects, but run() has returned by then, so its
// own locals are already gone.
[[noreturn]] void run_and_exit(const std::filesystem::path& config_path, RunOptions options) {
    auto ended = run(config_path, options);
    if (!ended) {
        error_exit(ended.error());
    }
    std::exit(*ended);
}

void command_ata(const std::vector<std::string>& args) {
    // args[0] is the word "ata" itself, so the transcript is args[1] and a size of 1 means that no
    // path was given.
    if (args.size() < 2) {
        error_exit("uso: falandro ata <transcrição.md>");
    }
    // Relies on main_entry() having loaded the stored keys and the .env file. A missing, an empty
    // and a malformed key all get the same message.
    auto key = key_source::get(kGeminiKeyVariable);
    if (!key || key->empty() || !text::is_valid_utf8(*key)) {
        error_exit("defina GEMINI_API_KEY no .env");
    }
    auto minutes = generate_minutes(args[1], *key, kAtaModels[0], AtaOptions::from_environment());
    if (!minutes) {
        error_exit(minutes.error());
    }
    print(stdout, fmt::format("ata gravada em {}\n", minutes->string()));
}

// Text commands for the running translator, for desktops that cannot bind global hotkeys.
void send_command(const std::filesystem::path& config_path, platform::InstanceRequest request) {
    // The running program is found by the folder of the configuration, so a translator started
    // with its own --config needs the same option here to be reached.
    if (auto sent = platform::send_to_running_instance(config_folder(config_path), request); !sent) {
        error_exit(sent.error());
    }
}

}  // namespace

std::filesystem::path choose_config_path(const std::vector<std::string>& args,
                                         const std::filesystem::path& default_path) {
    // The first "--config" decides. {"devices", "--config", "b.toml"} gives b.toml, while a
    // "--config" with nothing after it gives the default path.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config") {
            return i + 1 < args.size() ? path_from_utf8(args[i + 1]) : default_path;
        }
    }
    return default_path;
}

std::expected<bool, std::string> migrate_legacy_config(
    const std::filesystem::path& new_path, const std::optional<std::filesystem::path>& legacy_path) {
    std::error_code ec;
    // An existing new file ends the migration, which keeps later starts from overwriting it with
    // the old one. legacy_path is tested for a value before it is dereferenced.
    if (std::filesystem::exists(new_path, ec) || !legacy_path || !std::filesystem::exists(*legacy_path, ec)) {
        return false;
    }
    const auto new_dir = new_path.parent_path();
    const auto old_dir = legacy_path->parent_path();
    // A bare file name has an empty parent path, and there is then no folder to create.
    if (!new_dir.empty()) {
        if (auto made = files::create_dirs_private_when_new(new_dir); !made) {
            return std::unexpected(files::describe(made.error()));
        }
    }
    if (auto copied = copy_one(*legacy_path, new_path); !copied) {
        return std::unexpected(copied.error());
    }
    // The routing state is optional: an old folder without it is not an error, but a failed copy
    // is.
    if (const auto state = old_dir / "routing.state"; std::filesystem::exists(state, ec)) {
        if (auto copied = copy_one(state, new_dir / "routing.state"); !copied) {
            return std::unexpected(copied.error());
        }
    }
    const auto old_transcripts = old_dir / "transcripts";
    std::filesystem::directory_iterator it(old_transcripts, ec);
    // A missing transcripts folder sets ec here instead of throwing, and counts as nothing to
    // copy.
    if (!ec) {
        // Transcripts hold both sides of a conversation.
        const auto new_transcripts = new_dir / "transcripts";
        if (auto made = files::create_dirs_private_when_new(new_transcripts); !made) {
            return std::unexpected(
                fmt::format("{}: {}", utf8_of(new_transcripts), files::describe(made.error())));
        }
        for (const auto& entry : it) {
            // Only regular files directly in the folder are copied; subfolders are skipped.
            if (entry.is_regular_file(ec)) {
                if (auto copied = copy_one(entry.path(), new_transcripts / entry.path().filename());
                    !copied) {
                    return std::unexpected(copied.error());
                }
            }
        }
    }
    return true;
}

// The results of both file steps are dropped on purpose: a failure to keep the message must not
// stop the exit or hide the text already printed.
void error_exit(std::string_view message) {
    print(stderr, fmt::format("erro: {}\n", message));
    // The folder may not exist yet (a first run that fails early): the message must still be kept.
    (void)files::create_dirs_private_when_new(default_config_dir());
    (void)files::write(default_config_dir() / "falandro-erro.txt", message);
    std::exit(1);
}

int main_entry(const std::vector<std::string>& args) {
    // The one thread running yet is the memory scavenger WebKit's allocator starts as it loads.
    platform::prepare_instance_control_at_start();

    platform::install_fatal_recorder(default_config_dir());

    // A key stays with this program: no process it starts (a browser, an opener, the restarted program,
    // which reads its own keys) inherits one, even one the user exported.
    env::withhold_from_children(kGeminiKeyVariable);
    env::withhold_from_children(kOpenAiKeyVariable);

    // The working directory is listed before the program's own folder. Either can be unavailable,
    // for instance when the working directory was deleted, and is then left out.
    std::vector<std::filesystem::path> dotenv_dirs;
    std::error_code ec;
    if (auto cwd = std::filesystem::current_path(ec); !ec) {
        dotenv_dirs.push_back(cwd);
    }
    if (auto exe_dir = platform::executable_dir()) {
        dotenv_dirs.push_back(*exe_dir);
    }
    const auto dotenv = load_dotenv(dotenv_dirs);
    // Stored API keys win over the environment and .env.
    KeyStore::for_user().load_into_key_source();
    RunOptions run_options;
    if (dotenv) {
        run_options.dotenv_file = dotenv->file;
        run_options.dotenv_ignored = dotenv->ignored;
    }

    const auto default_path = default_config_path();
    const auto config_path = choose_config_path(args, default_path);
    // An explicit other --config path takes no part in the migration. The comparison is of the
    // written paths, so a relative spelling of the default file counts as another path.
    if (config_path == default_path) {
        const auto legacy = legacy_config_path();
        // A failed migration is only a warning and the start goes on. In the branch for a true
        // result legacy has a value, because migrate_legacy_config() returns false without one.
        if (auto migrated = migrate_legacy_config(config_path, legacy); !migrated) {
            print(stderr,
                  fmt::format("aviso: não deu para trazer a configuração antiga: {}\n", migrated.error()));
        } else if (*migrated) {
            print(stderr, fmt::format("configuração trazida de {} para {}\n", legacy->string(),
                                      utf8_of(config_path)));
        }
    }

    // The empty test must come first, as it guards args[0]. With "--config" as the first word the
    // translator runs, and a command word after the path is not looked at.
    if (args.empty() || args[0] == "--config") {
        run_and_exit(config_path, run_options);
    }
    const std::string& word = args[0];
    if (word == "--restarted") {
        // The previous process is still releasing its devices and tray icon.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        run_options.restarted = true;
        run_and_exit(config_path, run_options);
    }
    if (word == "devices") {
        auto listing = devices_command();
        if (!listing) {
            error_exit(listing.error());
        }
        print(stdout, *listing);
        return 0;
    }
    if (word == "ata") {
        command_ata(args);
        return 0;
    }
    if (word == "cables") {
        std::vector<std::string> options;
        // Starts after the word "cables" and drops the --config pair, which was already used for
        // config_path: {"cables", "--config", "a.toml", "x"} passes on only "x".
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--config") {
                ++i;  // and its path: it may appear anywhere
            } else {
                options.push_back(args[i]);
            }
        }
        auto report = cables_command(options);
        if (!report) {
            error_exit(report.error());
        }
        print(stdout, *report);
        return 0;
    }
    if (word == "toggle" || word == "mute") {
        send_command(config_path, word == "toggle" ? platform::InstanceRequest::ToggleTranslation
                                                   : platform::InstanceRequest::ToggleMute);
        return 0;
    }
    if (word == "teste") {
        send_command(config_path, platform::InstanceRequest::TranslationTest);
        return 0;
    }
    // Reached when no command matched. The word goes through printable() because it is the user's
    // raw input and may not be valid UTF-8.
    error_exit(fmt::format(
        "comando desconhecido: {}\nuso: falandro | falandro devices | falandro --config <arquivo>",
        printable(word)));
}

}  // namespace vesk::app
