#pragma once

#include <string>

#include "common/app_log.h"

namespace vesk::app {

// The settings page's "openlink" request: the address opens in the browser only when it is http or https;
// anything else (or a browser that cannot start) is a log line and nothing more.
void open_link(const std::string& url, AppLog& log);

}  // namespace vesk::app
