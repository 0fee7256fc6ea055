// Texts that name the operating system: the Linux program names Linux things (the system's defaults, the
// binaries the sound server reports, "/" folders), and the Windows program keeps its texts exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/settings/settings_page.h"
#include "audio/platform_words.h"

namespace vesk::app {
namespace {

namespace words = audio::platform_words;

// Lines count from 1, the way an editor shows them; number 0 gives an empty string.
std::string line(const std::string& text, std::size_t number) {
    std::istringstream in(text);
    std::string out;
    for (std::size_t i = 0; i < number && std::getline(in, out); ++i) {
    }
    return out;
}

// One number serves both systems, so the two headers must keep their lines in step.
struct HeaderLine {
    std::size_t number;
    const char* windows;
    const char* linux;
};

// Lists every line that may differ between the systems, as all others are compared for equality.
// Adding a line to the header moves the numbers below it, and they must be changed here too.
const HeaderLine kHeaderLines[] = {
    {5, "# mic: microfone real (trecho do nome; vazio = microfone padrão do Windows).",
     "# mic: microfone real (trecho do nome; vazio = microfone padrão do sistema)."},
    {22, "#                OpenAI (precisa de OPENAI_API_KEY; custa centavos) e ficam em frases\\ ao lado",
     "#                OpenAI (precisa de OPENAI_API_KEY; custa centavos) e ficam em frases/ ao lado"},
    {30, "# headphones: o seu fone (trecho do nome; vazio = saída padrão do Windows).",
     "# headphones: o seu fone (trecho do nome; vazio = saída padrão do sistema)."},
    {34, "#             roda e devolve ao sair (ex.: [\"ms-teams.exe\", \"Discord.exe\", \"Zoom.exe\"]).",
     "#             roda e devolve ao sair (ex.: [\"teams-for-linux\", \"Discord\", \"zoom\"])."},
    {35, "#             Assim o resto do Windows (YouTube, avisos) continua no seu fone.",
     "#             Assim o resto do sistema (YouTube, avisos) continua no seu fone."},
    {66, "#             transcripts\\ ao lado desta config (para avaliar a qualidade).",
     "#             transcripts/ ao lado desta config (para avaliar a qualidade)."},
};

TEST(PlatformTexts, HeaderLinesNameEachSystemsOwnThings) {
    const std::string windows = config_header(words::kWindows);
    const std::string linux = config_header(words::kLinux);
    for (const auto& l : kHeaderLines) {
        EXPECT_EQ(line(windows, l.number), l.windows) << "line " << l.number;
        EXPECT_EQ(line(linux, l.number), l.linux) << "line " << l.number;
    }
    // The rest of the header is the same on both.
    std::istringstream w(windows);
    std::istringstream x(linux);
    std::size_t number = 0;
    for (std::string a, b; std::getline(w, a) && std::getline(x, b);) {
        ++number;
        // Lines in the table were compared with their own texts above; any other difference is a
        // failure.
        if (std::none_of(std::begin(kHeaderLines), std::end(kHeaderLines),
                         [&](const HeaderLine& l) { return l.number == number; })) {
            EXPECT_EQ(a, b) << "line " << number;
        }
    }
    // Pins the length as well: a line added to both headers changes this count even when the texts
    // agree.
    EXPECT_EQ(number, 74u);
}

// Covers both the header of the configuration file and the settings page. The last search text is
// a single backslash followed by " ao lado", the Windows way of writing a folder next to the file.
TEST(PlatformTexts, LinuxTextsPointAtNothingOfWindows) {
    for (const std::string& text : {config_header(words::kLinux), settings_page_html(words::kLinux)}) {
        for (const char* windows : {"Windows", ".exe", "\\ ao lado"}) {
            EXPECT_EQ(text.find(windows), std::string::npos) << windows;
        }
    }
#if defined(_WIN32)
    // Called without an argument, config_header takes the words of the system it was built for.
    EXPECT_EQ(config_header(), config_header(words::kWindows)) << "this build runs on Windows";
#else
    EXPECT_EQ(config_header(), config_header(words::kLinux)) << "this build runs on Linux";
#endif
}

// The field's id is part of the search text, so the example must stand in the route_apps field and
// not just somewhere on the page.
TEST(PlatformTexts, SettingsPageExampleNamesTheSystemsCallPrograms) {
    EXPECT_NE(settings_page_html(words::kWindows)
                  .find("id=\"route_apps\" placeholder=\"ms-teams.exe, Discord.exe\""),
              std::string::npos);
    EXPECT_NE(settings_page_html(words::kLinux)
                  .find("id=\"route_apps\" placeholder=\"teams-for-linux, Discord, zoom\""),
              std::string::npos);
    // The quotation marks belong to the search, so this finds the complete label and not a longer
    // sentence that contains it.
    EXPECT_NE(settings_page_html(words::kWindows).find("\"Padrão do Windows\""), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
