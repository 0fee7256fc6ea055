#pragma once

// The words of user-facing texts that name a component of the operating system. One table per platform;
// every text that names the system takes its words from here. Both tables are in every build, so the texts
// of either can be produced and checked anywhere; the program uses its own system's (`kThis`).
namespace vesk::audio::platform_words {

struct Words {
    const char* system_of;            // "o microfone padrão do Windows"
    const char* system_in;            // "nenhum microfone padrão no Windows"
    const char* audio_service;        // "o serviço de áudio do Windows"
    const char* per_app_mixer;        // where a user picks a program's own speaker and microphone by hand
    const char* web_view;             // "não deu para abrir a tela (WebView2)"
    const char* protected_by;         // "Chaves salvas e protegidas pelo Windows."
    const char* user_protection;      // "DPAPI: <erro>" when protecting a file fails
    const char* user_data_folder;     // "APPDATA indisponível"
    const char* update_platform;      // the update manifest's platform parameter
    const char* installer_extension;  // the downloaded update's file ending
    // Call programs as `route_apps` names them: as TOML list items, and as the settings page's example.
    const char* call_programs_toml;
    const char* call_programs_example;
    const char* folder_separator;  // "transcripts\" ao lado desta config
};

inline constexpr Words kWindows{
    .system_of = "do Windows",
    .system_in = "no Windows",
    .audio_service = "o serviço de áudio do Windows",
    .per_app_mixer = "Configurações → Som → Mixer de volume",
    .web_view = "WebView2",
    .protected_by = "pelo Windows",
    .user_protection = "DPAPI",
    .user_data_folder = "APPDATA",
    .update_platform = "windows",
    .installer_extension = ".exe",
    .call_programs_toml = "\"ms-teams.exe\", \"Discord.exe\", \"Zoom.exe\"",
    .call_programs_example = "ms-teams.exe, Discord.exe",
    .folder_separator = "\\",
};

inline constexpr Words kLinux{
    .system_of = "do sistema",
    .system_in = "no sistema",
    .audio_service = "o servidor de som",
    .per_app_mixer = "Controle de volume do PulseAudio (pavucontrol) → Reprodução e Gravação",
    .web_view = "WebKitGTK",
    .protected_by = "pelo sistema",
    .user_protection = "Secret Service",
    .user_data_folder = "pasta de configuração do usuário",
    .update_platform = "linux",
    .installer_extension = ".deb",  // a Debian package, downloaded, never run
    // The binaries the sound server reports (application.process.binary).
    .call_programs_toml = "\"teams-for-linux\", \"Discord\", \"zoom\"",
    .call_programs_example = "teams-for-linux, Discord, zoom",
    .folder_separator = "/",
};

#if defined(_WIN32)
inline constexpr const Words& kThis = kWindows;
#else
inline constexpr const Words& kThis = kLinux;
#endif

inline constexpr const char* kSystemOf = kThis.system_of;
inline constexpr const char* kSystemIn = kThis.system_in;
inline constexpr const char* kAudioService = kThis.audio_service;
inline constexpr const char* kPerAppMixer = kThis.per_app_mixer;
inline constexpr const char* kWebView = kThis.web_view;
inline constexpr const char* kProtectedBy = kThis.protected_by;
inline constexpr const char* kUserProtection = kThis.user_protection;
inline constexpr const char* kUserDataFolder = kThis.user_data_folder;
inline constexpr const char* kUpdatePlatform = kThis.update_platform;
inline constexpr const char* kInstallerExtension = kThis.installer_extension;

}  // namespace vesk::audio::platform_words
