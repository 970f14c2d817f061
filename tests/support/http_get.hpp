#pragma once

#include <optional>
#include <string>

// The body of GET http://127.0.0.1:<port><target> (HTTP/1.0, so the server
// closes after the answer), or nothing when it cannot connect, answers with
// a status other than 200, or takes longer than `timeout_ms`.
std::optional<std::string> http_get(int port, const std::string& target, int timeout_ms = 5000);

// `text` with every byte outside letters, digits and "-._~" percent-encoded,
// for a query parameter.
std::string url_encoded(const std::string& text);
