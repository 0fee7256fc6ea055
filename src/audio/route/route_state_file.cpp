/*
 * Converts routing records to tab-separated text and back without touching the disk. The parser
 * skips a line it cannot use and goes on, so one damaged line does not cost the other records.
 */
#include "audio/route/route_state_file.h"

#include <algorithm>

namespace vesk::audio {

std::string_view flow_word(RouteFlow flow) {
    return flow == RouteFlow::Render ? "play" : "cap";
}

std::string format_route_state(std::span<const RouteRecord> records) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const auto& r : records) {
        std::string line = r.executable;
        line += '\t';
        line += flow_word(r.flow);
        line += '\t';
        line += r.previous.value_or("-");
        line += '\t';
        line += r.routed;
        line += '\n';
        lines.push_back(std::move(line));
    }
    // Sorting the finished lines makes the text independent of the order of the records.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) {
        text += line;
    }
    return text;
}

std::vector<RouteRecord> parse_route_state(std::string_view text) {
    std::vector<RouteRecord> records;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline must be handled apart: npos + 1 wraps to 0, so the same
        // text would be parsed forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A file edited on Windows may end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::vector<std::string_view> fields;
        // Stops at the fourth field, so in "zoom\tplay\t-\tcable\tx" the "x" is dropped. A line
        // with too few tabs leaves the loop early and fails the count below.
        while (fields.size() < 4) {
            const std::size_t tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) {
                break;
            }
            line = line.substr(tab + 1);
        }
        if (fields.size() < 4) {
            continue;
        }
        // The pid stays 0, since the text does not hold it.
        RouteRecord r;
        if (fields[1] == "play") {
            r.flow = RouteFlow::Render;
        } else if (fields[1] == "cap") {
            r.flow = RouteFlow::Capture;
        } else {
            continue;
        }
        r.executable = std::string(fields[0]);
        if (fields[2] != "-") {
            r.previous = std::string(fields[2]);
        }
        r.routed = std::string(fields[3]);
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace vesk::audio
