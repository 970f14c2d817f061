#include "store_tree.hpp"

#include <filesystem>
#include <map>

#include "temp_dir.hpp"

namespace {

std::string one_line(const std::string& content) {
  bool ended = !content.empty() && content.back() == '\n';
  std::string body = ended ? content.substr(0, content.size() - 1) : content;
  std::string out;
  for (char c : body) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return ended ? out : out + " <no newline>";
}

}  // namespace

std::string store_tree(const std::string& root) {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::symlink_status(root))) return "<missing " + root + ">\n";
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Lexically: a link must keep its own name, not its target's.
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink())
      entries[rel] = "-> " + read_link(e.path().string());
    else if (e.is_directory())
      entries[rel] = "<dir>";
    else
      entries[rel] = one_line(read_file(e.path().string()));
  }
  std::string out;
  for (const auto& [path, what] : entries) out += path + ": " + what + "\n";
  return out;
}
