#pragma once

#include <string>
#include <vector>

// The complete lines of a daemon's standard error, each without the
// "pelld[<pid>]: " that the system log puts first, so that a test can
// compare them with "level: operation(): message" texts.
std::vector<std::string> log_lines(const std::string& text);
