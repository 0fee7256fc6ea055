/*
 * Keeps the fixed reply lists and reduces phrases to one comparable form. A language code selects
 * a list, normalisation turns text into plain lower-case words, and the file name is built from
 * that normalised form. A change to the normalisation rules therefore also changes the voice file
 * names it yields. Nothing here keeps state between calls, and the lists are compile-time
 * constants, so the returned spans stay valid for the whole run.
 */
#include "pipeline/phrases/phrase_text.h"

#include <array>
#include <string>

#include "common/text.h"
#include "pipeline/phrases/phrase_chars.h"

namespace vesk::pipeline {

namespace {

// Accents survive normalisation, so "Não." maps to "não.pcm"; changing an accent or a word here
// changes the file name expected for the clip.
constexpr std::string_view kPortuguese[] = {"Sim.",
                                            "Não.",
                                            "Ok.",
                                            "Certo.",
                                            "Exato.",
                                            "Claro.",
                                            "Perfeito.",
                                            "Obrigado.",
                                            "Entendi.",
                                            "Faz sentido.",
                                            "Sim, faz sentido.",
                                            "Tudo bem.",
                                            "Um momento.",
                                            "Pode repetir?",
                                            "Desculpa, pode repetir?",
                                            "Vocês estão me ouvindo?",
                                            "Desculpa, eu estava no mudo.",
                                            "Bom dia."};

// Opening marks such as "¿" disappear like other punctuation: "¿Puedes repetirlo?" maps to
// "puedes-repetirlo.pcm".
constexpr std::string_view kSpanish[] = {"Sí.",
                                         "No.",
                                         "Vale.",
                                         "De acuerdo.",
                                         "Exacto.",
                                         "Claro.",
                                         "Perfecto.",
                                         "Gracias.",
                                         "Entiendo.",
                                         "Tiene sentido.",
                                         "Un momento.",
                                         "¿Puedes repetirlo?",
                                         "Perdón, ¿puedes repetirlo?",
                                         "¿Me escuchan?",
                                         "Perdón, estaba en silencio.",
                                         "Buenos días."};

// Two entries that differ only in case or punctuation would normalise alike and share one file
// name, so entries need different words.
constexpr std::string_view kEnglish[] = {"Yes.",
                                         "No.",
                                         "Okay.",
                                         "Okay, agreed.",
                                         "Yes, exactly.",
                                         "Exactly.",
                                         "Right.",
                                         "Sure.",
                                         "Of course.",
                                         "Got it.",
                                         "I see.",
                                         "Makes sense.",
                                         "Yes, makes sense.",
                                         "Perfect.",
                                         "Great.",
                                         "Thank you.",
                                         "Thanks.",
                                         "No problem.",
                                         "Sounds good.",
                                         "I agree.",
                                         "Just a moment.",
                                         "One moment.",
                                         "Sorry, could you repeat that?",
                                         "Could you repeat that?",
                                         "Can you hear me?",
                                         "Sorry, I was on mute.",
                                         "Good morning.",
                                         "Hi, everyone.",
                                         "Let me share my screen."};

}  // namespace

std::span<const std::string_view> quick_phrase_list(std::string_view language) {
    const std::string code = text::to_lower(text::trim(language));
    // The view points into code, which must therefore stay a named local. A shorter code is
    // compared whole and matches nothing. Only two letters count: "eng" selects English, while
    // "por" becomes "po" and gets the empty list.
    const std::string_view prefix = std::string_view(code).substr(0, 2);
    if (prefix == "pt") {
        return kPortuguese;
    }
    if (prefix == "es") {
        return kSpanish;
    }
    if (prefix == "en") {
        return kEnglish;
    }
    return {};
}

std::string normalize_phrase(std::string_view input) {
    std::string spaced;
    spaced.reserve(input.size());
    // The loop has no increment because decode_utf8 itself moves i past the bytes it consumed.
    for (std::size_t i = 0; i < input.size();) {
        bool valid = true;
        const char32_t c = text::decode_utf8(input, i, valid);
        if (valid && is_letter_or_number(c)) {
            text::append_utf8(spaced, phrase_lowercase(c));
        } else {
            // Malformed bytes are treated like punctuation. Writing a space instead of deleting
            // keeps neighbours apart: "yes,no" becomes "yes no", not "yesno".
            spaced += ' ';
        }
    }
    // Punctuation next to a space leaves runs and a trailing space, as in "okay  agreed " from
    // "Okay, agreed."; this reduces them to "okay agreed".
    return text::normalize_whitespace(spaced);
}

std::string phrase_file_name(std::string_view phrase) {
    std::string name = normalize_phrase(phrase);
    // Replacing byte by byte cannot damage accented letters, since every byte of a multi-byte
    // UTF-8 character is 0x80 or above and never equals a space.
    for (char& c : name) {
        if (c == ' ') {
            c = '-';
        }
    }
    return name + ".pcm";
}

}  // namespace vesk::pipeline
