#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::pipeline {

// The short replies that have a ready-made voice in a language, chosen by the first two letters of the
// lower-cased code ("pt-BR" gives the Portuguese list); any other language has none.
std::span<const std::string_view> quick_phrase_list(std::string_view language);

// What a transcript is compared by: every character that is not a Unicode letter or number becomes a space,
// letters are lower-cased (first character of the lower-case mapping), and the words are joined with single
// spaces. "Okay, agreed." gives "okay agreed"; "¿Me escuchan?" gives "me escuchan".
std::string normalize_phrase(std::string_view text);

// The voice file of a phrase: its normalised form with "-" between the words, plus ".pcm".
std::string phrase_file_name(std::string_view phrase);

}  // namespace vesk::pipeline
