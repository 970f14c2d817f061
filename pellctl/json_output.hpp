#pragma once

// The views as one JSON document with stable keys (see README): numbers as
// numbers, ages in seconds, null for a value that could not be read.

#include <string>

#include "model.hpp"

namespace pellctl {

struct JsonParts {
  bool nodes = true;
  bool datastores = true;
  bool vdisks = true;
};

// The document, indented, with a final newline.
std::string json_document(const Store& store, const Context& context, const JsonParts& parts);

}  // namespace pellctl
