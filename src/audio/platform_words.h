#pragma once

// The words of user-facing texts that name a component of the operating system. One table per platform;
// every text that names the system takes its words from here.
namespace vesk::audio::platform_words {

#if defined(_WIN32)
inline constexpr const char* kSystemOf = "do Windows";  // "o microfone padrão do Windows"
inline constexpr const char* kSystemIn = "no Windows";  // "nenhum microfone padrão no Windows"
inline constexpr const char* kAudioService = "o serviço de áudio do Windows";
#else
inline constexpr const char* kSystemOf = "do sistema";
inline constexpr const char* kSystemIn = "no sistema";
inline constexpr const char* kAudioService = "o servidor de som";
#endif

}  // namespace vesk::audio::platform_words
