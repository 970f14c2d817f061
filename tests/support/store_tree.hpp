#pragma once

#include <map>
#include <string>

// Every entry below `root`, one line each, sorted by relative path, so that
// a whole store can be compared with an expected text or filtered by line:
//   "<path>: <dir>"          a directory
//   "<path>: -> <target>"    a symbolic link, under its own name (not followed)
//   "<path>: <content>"      a file; its final newline is dropped, any other
//                            newline shows as "\n", and content that does not
//                            end in a newline gets " <no newline>"
// A missing root gives "<missing ROOT>\n".
std::string store_tree(const std::string& root);

// Every entry below `root` by relative path (links keep their own names):
// a file's whole content, "-> <target>" for a link, "<dir>" for a directory.
// Empty when `root` is missing.
std::map<std::string, std::string> tree_map(const std::string& root);

// The same as "<path>: <what>\n" lines with whole file contents; shows that an
// operation left a tree exactly as it was.
std::string tree_listing(const std::string& root);
