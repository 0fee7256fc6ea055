#pragma once

namespace vesk::platform {

// Names the calling thread as tools show it ("vesk-audio", "vesk-pipeline"); at most 15 characters.
void name_this_thread(const char* name);

}  // namespace vesk::platform
