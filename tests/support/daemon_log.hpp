#pragma once

#include <string>
#include <vector>

// The complete lines of a daemon's standard error, each without the
// "pelld[<pid>]: " that the system log puts first, so that a test can
// compare them with "level: operation(): message" texts.
std::vector<std::string> log_lines(const std::string& text);

// The error and warning lines of a daemon's standard error, each without
// what precedes its first "]: " (the "pelld[<pid>]: " of the system log).
std::vector<std::string> complaints(const std::string& text);
