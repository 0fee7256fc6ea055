#pragma once

#include <string>
#include <string_view>

namespace vesk::http {

// The standard reason phrase of a status code ("Unauthorized" for 401); empty for codes without one.
std::string_view reason_phrase(long status);

// The status as people read it: "401 Unauthorized", or the bare number when it has no standard phrase.
std::string status_text(long status);

}  // namespace vesk::http
