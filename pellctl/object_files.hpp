#pragma once

// Reading the files, links and directories of one store object, relative to
// an open descriptor of its directory. Nothing here follows a link or
// writes: a reader sees the store exactly as it lies.

#include <string>
#include <vector>

#include "owned_fd.hpp"

namespace pellctl {

enum class FileState { kOk, kMissing, kUnreadable, kMalformed };
// "ok", "missing", "unreadable", "malformed".
const char* state_word(FileState state);

// What an attribute file holds: one value and a newline (numbers, texts of
// at most `width` characters, a version "v1.8", an address, a snapshot time)
// or one value a line (node ids, addresses; possibly no line at all).
enum class Format {
  kU8,
  kU16,
  kU32,
  kU64,
  kInt,
  kText,
  kVersion,
  kAddress,
  kSnaptime,
  kIdList,
  kAddressList,
};

struct AttrLayout {
  const char* name;
  Format format;
  unsigned width = 0;  // kText: the most characters
};

struct Attr {
  FileState state = FileState::kMissing;
  // kOk: the value without its newline (lists: the whole content).
  // kMalformed: what the file holds, for the report. Otherwise empty.
  std::string value;
};

// Whether `content` (the whole file) is a value in `format`.
bool in_format(const std::string& content, Format format, unsigned width);

// Opens the directory `name` in `dirfd` (or an absolute path) without
// following a final link: held, or not valid with errno set when it cannot.
OwnedFd open_dir(int dirfd, const std::string& name);

Attr read_attr(int dirfd, const AttrLayout& layout);

enum class EntryKind { kLink, kDir, kFile, kOther };
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  std::string target;  // kLink only
};
// A directory's entries by name; kMissing when it does not exist,
// kMalformed when it is not a directory.
struct Listing {
  FileState state = FileState::kMissing;
  std::vector<Entry> entries;
};
// `targets`: also read each link's target. The entries are in name order.
Listing list_dir(int dirfd, const std::string& name, bool targets = true);
// The entry named so, by binary search; nullptr when there is none.
const Entry* find_entry(const Listing& listing, const std::string& name);

// A single link: kOk with its target, kMissing, kMalformed when the entry is
// not a link, kUnreadable.
struct Link {
  FileState state = FileState::kMissing;
  std::string target;
};
Link read_link(int dirfd, const std::string& name);

}  // namespace pellctl
