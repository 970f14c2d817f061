// The text exposition format.

#include "exposition.hpp"

#include <cstdio>

namespace {

// HELP text escapes backslash and newline only.
std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Works on the input one character at a time, so a backslash added for a newline is not
    // escaped again.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

// The quote is escaped as well, since series puts the value between double quotes: a"b becomes
// a\"b.
std::string escape_label_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Goes before the samples of the family; only the help text is escaped, so name and type must
// already be valid.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(escape_help(help)).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::series(std::string_view name, const MetricLabels& labels) {
  text_.append(name);
  // Without labels the name stands alone, with no empty braces.
  if (labels.empty()) return;
  text_ += '{';
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) text_ += ',';
    text_.append(labels[i].first).append("=\"").append(escape_label_value(labels[i].second));
    text_ += '"';
  }
  text_ += '}';
}

void Exposition::sample(std::string_view name, const MetricLabels& labels, uint64_t value) {
  series(name, labels);
  text_.append(" ").append(std::to_string(value)).append("\n");
}

void Exposition::sample(std::string_view name, const MetricLabels& labels, double value) {
  series(name, labels);
  char number[32];
  // 17 significant digits let a reader recover the same double, and the longest result fits in 32
  // bytes.
  snprintf(number, sizeof(number), "%.17g", value);
  text_.append(" ").append(number).append("\n");
}
