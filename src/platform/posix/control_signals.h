#pragma once

namespace vesk::platform {

// The signal that asks the running translator for a translation test.
int translation_test_signal();
// The signal that asks the running translator to bring its window forward.
int show_window_signal();

}  // namespace vesk::platform
