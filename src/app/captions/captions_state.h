#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/pipeline_event.h"

namespace vesk::app {

// The user's own speech (outbound) and the other side's (inbound).
enum class CaptionSide : std::uint8_t { Mine = 0, Theirs = 1 };

struct CaptionTexts {
    std::string source;
    std::string translated;
};

// What the captions show, kept for the whole run whether the window is open or not. Plain code with the
// time given by the caller.
class CaptionsState {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A piece this long after the side's previous one starts a new utterance.
    static constexpr std::chrono::milliseconds kNewUtteranceAfter{2500};
    // The most characters a text keeps: the end of a long utterance is what is being said.
    static constexpr std::size_t kMaxChars = 220;

    void append_source(CaptionSide side, std::string_view piece, TimePoint now);
    void append_translated(CaptionSide side, std::string_view piece, TimePoint now);
    void set_playing(CaptionSide side, bool playing);

    // Takes the texts and the playing flags from a pipeline event; true when the state changed, so the
    // window (if open) needs the new state.
    bool on_pipeline_event(const pipeline::DirectedEvent& event, TimePoint now);

    const CaptionTexts& texts(CaptionSide side) const { return sides_[index(side)].texts; }
    bool playing(CaptionSide side) const { return sides_[index(side)].playing; }

    // {"mine":{"source","translated"},"theirs":{…},"playing":{"mine","theirs"}}
    std::string to_json() const;
    // "window.captionsUpdate({…});" with the whole state.
    std::string update_script() const;

  private:
    struct Side {
        CaptionTexts texts;
        std::optional<TimePoint> last_piece;
        bool playing = false;
    };

    static std::size_t index(CaptionSide side) { return static_cast<std::size_t>(side); }
    void append(CaptionSide side, std::string CaptionTexts::*text, std::string_view piece, TimePoint now);

    std::array<Side, 2> sides_;
};

CaptionSide caption_side(pipeline::Direction direction);

// A text cut to its last 220 characters; a cut first word gives way to "… ".
std::string keep_caption_tail(std::string text);

}  // namespace vesk::app
