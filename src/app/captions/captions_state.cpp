/*
 * Gathers pieces of recognised and translated speech into two short running texts for each side of
 * the conversation, and writes them out as JSON for the page. Each piece is joined to its text,
 * has its whitespace normalised and is cut to the tail. Both texts of a side share one clock, so a
 * long enough pause clears them together. The caller must pass times that do not go backwards, as
 * only the gap between pieces is looked at.
 */
#include "app/captions/captions_state.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vesk::app {

namespace {

bool ends_with_space(std::string_view piece) {
    // The last code point: step back over UTF-8 continuation bytes.
    std::size_t start = piece.size();
    while (start > 0) {
        --start;
        // Continuation bytes have the form 10xxxxxx, so the first byte that differs starts the
        // last character.
        if ((static_cast<unsigned char>(piece[start]) & 0xC0U) != 0x80U) {
            break;
        }
    }
    // Happens only for an empty piece.
    if (start == piece.size()) {
        return false;
    }
    std::size_t i = start;
    bool valid = true;
    const char32_t c = text::decode_utf8(piece, i, valid);
    // The character must also reach the end of the piece; a broken sequence does not count as a
    // space.
    return valid && i == piece.size() && text::is_unicode_space(c);
}

// Byte offsets of each character (code point, or invalid byte) of the text.
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        bool valid = true;
        text::decode_utf8(s, i, valid);
    }
    return starts;
}

}  // namespace

std::string keep_caption_tail(std::string text) {
    const std::vector<std::size_t> starts = char_starts(text);
    if (starts.size() <= CaptionsState::kMaxChars) {
        return text;
    }
    // With 230 characters the tail starts at character index 10. The cut then moves on to the next
    // space, so the text does not open with half a word.
    const std::size_t tail_start = starts[starts.size() - CaptionsState::kMaxChars];
    const std::size_t space = text.find(' ', tail_start);
    // One long run without spaces is cut inside the word, still at a character boundary and
    // without the ellipsis.
    if (space == std::string::npos) {
        return text.substr(tail_start);
    }
    return "… " + text.substr(space + 1);
}

CaptionSide caption_side(pipeline::Direction direction) {
    return direction == pipeline::Direction::Outbound ? CaptionSide::Mine : CaptionSide::Theirs;
}

void CaptionsState::append(CaptionSide side, std::string CaptionTexts::*text, std::string_view piece,
                           TimePoint now) {
    Side& s = sides_[index(side)];
    // The gap runs from the side's last piece, source or translated, not from the start of the
    // utterance: pieces at 0, 2000 and 4400 ms stay together, and one at 6900 ms (2500 later)
    // starts afresh.
    if (s.last_piece && now - *s.last_piece >= kNewUtteranceAfter) {
        s.texts = {};
    }
    s.last_piece = now;
    std::string& target = s.texts.*text;
    std::string joined = target;
    joined.append(piece);
    std::string normalised = text::normalize_whitespace(joined);
    // Puts back one space after normalising, so that "olá " followed by "mundo" does not run
    // together. A text that is still empty gets none.
    if (!normalised.empty() && ends_with_space(piece)) {
        normalised += ' ';
    }
    target = keep_caption_tail(std::move(normalised));
}

void CaptionsState::append_source(CaptionSide side, std::string_view piece, TimePoint now) {
    append(side, &CaptionTexts::source, piece, now);
}

void CaptionsState::append_translated(CaptionSide side, std::string_view piece, TimePoint now) {
    append(side, &CaptionTexts::translated, piece, now);
}

void CaptionsState::set_playing(CaptionSide side, bool playing) {
    // Leaves the time of the last piece alone, so playback neither prolongs nor ends an utterance.
    sides_[index(side)].playing = playing;
}

bool CaptionsState::on_pipeline_event(const pipeline::DirectedEvent& event, TimePoint now) {
    const CaptionSide side = caption_side(event.direction);
    if (const auto* source = event.event.get_if<pipeline::PipelineEvent::SourceText>()) {
        append_source(side, source->text, now);
        return true;
    }
    if (const auto* translated = event.event.get_if<pipeline::PipelineEvent::TranslatedText>()) {
        append_translated(side, translated->text, now);
        return true;
    }
    if (const auto* voice = event.event.get_if<pipeline::PipelineEvent::VoicePlaying>()) {
        set_playing(side, voice->playing);
        return true;
    }
    // Other events leave the captions as they are, and false spares the window a needless script.
    return false;
}

std::string CaptionsState::to_json() const {
    nlohmann::ordered_json j;
    const std::array<std::pair<const char*, CaptionSide>, 2> sides{
        {{"mine", CaptionSide::Mine}, {"theirs", CaptionSide::Theirs}}};
    for (const auto& [name, side] : sides) {
        j[name] = {{"source", texts(side).source}, {"translated", texts(side).translated}};
    }
    j["playing"] = {{"mine", playing(CaptionSide::Mine)}, {"theirs", playing(CaptionSide::Theirs)}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CaptionsState::update_script() const {
    // The whole state goes out each time, so a page opened late needs none of the earlier updates.
    return "window.captionsUpdate(" + to_json() + ");";
}

}  // namespace vesk::app
