/*
 * Builds the audio layer's errors and words them for the user. Each factory fills only the fields
 * its kind uses and leaves the rest at their defaults, which keeps two errors of the same cause
 * equal under the defaulted comparison. display_text() later picks the sentence by kind and quotes
 * ambiguous candidates through append_quoted().
 */
#include "audio/audio_error.h"

#include <cstdio>

namespace vesk::audio {
namespace {

// Quotes a name the way the candidate list shows it: between double quotes, with quotes, backslashes and
// control characters escaped so that a strange device name cannot break the list apart.
void append_quoted(std::string& out, const std::string& name) {
    out += '"';
    for (const char ch : name) {
        // Where char is signed, the bytes of a letter such as "ã" are negative and would pass the
        // test below for control characters. As unsigned they are 0x80 or more, and UTF-8 names go
        // through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string_view kind_name(DeviceKind kind) {
    return kind == DeviceKind::Capture ? "Capture" : "Playback";
}

AudioError AudioError::not_found(DeviceKind kind, std::string name) {
    AudioError e;
    e.kind = Kind::NotFound;
    e.device_kind = kind;
    e.name = std::move(name);
    return e;
}

// Takes no device kind, so device_kind keeps its default and says nothing about which list was
// searched.
AudioError AudioError::ambiguous(std::string name, std::vector<std::string> candidates) {
    AudioError e;
    e.kind = Kind::Ambiguous;
    e.name = std::move(name);
    e.candidates = std::move(candidates);
    return e;
}

AudioError AudioError::stream_closed() {
    AudioError e;
    e.kind = Kind::StreamClosed;
    return e;
}

AudioError AudioError::backend(std::string text) {
    AudioError e;
    e.kind = Kind::Backend;
    e.text = std::move(text);
    return e;
}

std::string AudioError::display_text() const {
    switch (kind) {
        case Kind::NotFound:
            return "nenhum dispositivo de " + std::string(kind_name(device_kind)) + " corresponde a \"" +
                   name + "\"";
        case Kind::Ambiguous: {
            // Two candidates give ["Mic A", "Mic B"], the separator going before each one but the
            // first.
            std::string list = "[";
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                if (i > 0) {
                    list += ", ";
                }
                append_quoted(list, candidates[i]);
            }
            list += "]";
            return "\"" + name + "\" é ambíguo; candidatos: " + list;
        }
        case Kind::StreamClosed:
            return "o stream foi encerrado";
        // Leaves the switch for the return below, which also gives the function a result after it.
        case Kind::Backend:
            break;
    }
    return "erro do backend de áudio: " + text;
}

}  // namespace vesk::audio
