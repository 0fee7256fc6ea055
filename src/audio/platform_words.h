#pragma once

// The words of user-facing texts that name a component of the operating system. One table per platform;
// every text that names the system takes its words from here.
namespace vesk::audio::platform_words {

#if defined(_WIN32)
inline constexpr const char* kSystemOf = "do Windows";  // "o microfone padrão do Windows"
inline constexpr const char* kSystemIn = "no Windows";  // "nenhum microfone padrão no Windows"
inline constexpr const char* kAudioService = "o serviço de áudio do Windows";
// Where a user picks a program's own speaker and microphone by hand.
inline constexpr const char* kPerAppMixer = "Configurações → Som → Mixer de volume";
inline constexpr const char* kWebView = "WebView2";          // "não deu para abrir a tela (WebView2)"
inline constexpr const char* kProtectedBy = "pelo Windows";  // "Chaves salvas e protegidas pelo Windows."
inline constexpr const char* kUserProtection = "DPAPI";  // "DPAPI: <erro>" when protecting a file fails
inline constexpr const char* kUserDataFolder = "APPDATA";  // "APPDATA indisponível"
inline constexpr const char* kUpdatePlatform = "windows";  // the update manifest's platform parameter
inline constexpr const char* kInstallerExtension = ".exe";
#else
inline constexpr const char* kSystemOf = "do sistema";
inline constexpr const char* kSystemIn = "no sistema";
inline constexpr const char* kAudioService = "o servidor de som";
inline constexpr const char* kPerAppMixer =
    "Controle de volume do PulseAudio (pavucontrol) → Reprodução e Gravação";
inline constexpr const char* kWebView = "WebKitGTK";
inline constexpr const char* kProtectedBy = "pelo sistema";
inline constexpr const char* kUserProtection = "Secret Service";
inline constexpr const char* kUserDataFolder = "pasta de configuração do usuário";
inline constexpr const char* kUpdatePlatform = "linux";
inline constexpr const char* kInstallerExtension = ".deb";  // a Debian package, downloaded, never run
#endif

}  // namespace vesk::audio::platform_words
