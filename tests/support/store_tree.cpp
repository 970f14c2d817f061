/*
 * Turns a directory tree into text or a map that tests can compare. walk_tree gathers the entries,
 * sorts them by path and passes each to a visitor; tree_map and store_tree format them there, and
 * tree_listing prints what tree_map returns. The public functions check for a missing root first,
 * because the directory iterator throws on one.
 */
#include "store_tree.hpp"

#include <filesystem>
#include <map>

#include "temp_dir.hpp"

namespace {

// Empty content gives only " <no newline>", while a lone newline gives an empty string.
std::string one_line(const std::string& content) {
  bool ended = !content.empty() && content.back() == '\n';
  std::string body = ended ? content.substr(0, content.size() - 1) : content;
  std::string out;
  for (char c : body) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return ended ? out : out + " <no newline>";
}

}  // namespace

namespace {

enum class Kind { kFile, kLink, kDir };

// Calls `visit(relative path, kind, content or link target)` for every entry
// below `root`, in path order.
template <typename Visit>
void walk_tree(const std::string& root, Visit visit) {
  namespace fs = std::filesystem;
  // Directory iteration has no fixed order; the map sorts by path, so equal trees give equal text.
  std::map<std::string, std::pair<Kind, std::string>> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Lexically: a link must keep its own name, not its target's.
    std::string rel = e.path().lexically_relative(root).string();
    // Must come before is_directory, which follows links and would take a link to a directory for
    // a directory.
    if (e.is_symlink())
      entries[rel] = {Kind::kLink, read_link(e.path().string())};
    else if (e.is_directory())
      entries[rel] = {Kind::kDir, ""};
    else
      entries[rel] = {Kind::kFile, read_file(e.path().string())};
  }
  for (const auto& [path, entry] : entries) visit(path, entry.first, entry.second);
}

bool missing(const std::string& root) {
  namespace fs = std::filesystem;
  return !fs::exists(fs::symlink_status(root));
}

}  // namespace

std::map<std::string, std::string> tree_map(const std::string& root) {
  std::map<std::string, std::string> out;
  if (missing(root)) return out;
  walk_tree(root, [&](const std::string& path, Kind kind, const std::string& value) {
    out[path] = kind == Kind::kLink ? "-> " + value : kind == Kind::kDir ? "<dir>" : value;
  });
  return out;
}

std::string store_tree(const std::string& root) {
  if (missing(root)) return "<missing " + root + ">\n";
  std::string out;
  walk_tree(root, [&](const std::string& path, Kind kind, const std::string& value) {
    out += path + ": " +
           (kind == Kind::kLink  ? "-> " + value
            : kind == Kind::kDir ? "<dir>"
                                 : one_line(value)) +
           "\n";
  });
  return out;
}

std::string tree_listing(const std::string& root) {
  if (missing(root)) return "<missing " + root + ">";
  std::string out;
  // File contents keep their final newline here, so "1\n" is followed by an empty line.
  for (const auto& [path, what] : tree_map(root)) out += path + ": " + what + "\n";
  return out;
}
