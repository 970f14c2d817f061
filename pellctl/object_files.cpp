/*
 * Reads the pieces of a store object (attribute files, links and directories), and reports how
 * each read went as a FileState in the result. Names are looked up relative to an open directory
 * descriptor, and a link in the last component is not followed. read_attr picks a reader by
 * format, has in_format check the raw bytes and strips the newline of a single value only once
 * they pass. list_dir sorts what it finds, which find_entry's binary search depends on.
 */
#include "object_files.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "quiet_fd.hpp"

namespace pellctl {

namespace {

// A reader of single values takes at most this much, newline included.
constexpr size_t kMaxValue = 255;
// Lists have no limit in the store; a reader stops somewhere sane.
constexpr size_t kMaxList = 1 << 20;
// What a report shows of a malformed file.
constexpr size_t kShownBytes = 64;

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, so no sign or blank gets as far as strtoull. 20 digits are enough for the largest
// 64-bit number, and a larger one of that length is caught by ERANGE. For 8 bits the limit is (1
// << 8) - 1 = 255: "255" fits, "256" does not. 64 bits are told apart because a shift by the full
// width is undefined.
bool unsigned_fits(const std::string& s, unsigned bits) {
  if (!all_digits(s) || s.size() > 20) return false;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  return bits >= 64 || v <= (1ULL << bits) - 1;
}

// At most 10 digits, so strtoll cannot overflow before the range is compared: "-2147483648"
// passes, "2147483648" does not. A lone "-" is kept as it is and fails as a non-digit.
bool int_fits(const std::string& s) {
  std::string digits = s.size() > 1 && s[0] == '-' ? s.substr(1) : s;
  if (!all_digits(digits) || digits.size() > 10) return false;
  long long v = strtoll(s.c_str(), nullptr, 10);
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

bool version_ok(const std::string& s) {
  if (s.size() < 4 || s.size() > 7 || s[0] != 'v') return false;
  size_t dot = s.find('.');
  if (dot == std::string::npos) return false;
  // "v1.10" splits into "1" and "10". A second dot ends up in `minor` and fails there as a
  // non-digit, as does an empty part on either side.
  std::string major = s.substr(1, dot - 1), minor = s.substr(dot + 1);
  return unsigned_fits(major, 8) && unsigned_fits(minor, 8);
}

bool address_ok(const std::string& s) {
  struct in_addr addr;
  return s.size() <= 15 && inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

bool snaptime_ok(const std::string& s) {
  int n[6];
  int end = -1;
  // %n stores how many characters were consumed and is not counted among the six conversions.
  // Comparing it with the size refuses trailing text: one character after the seconds leaves `end`
  // one short.
  return sscanf(s.c_str(), "%d-%d-%d_%d.%d.%d%n", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &end) ==
             6 &&
         end == static_cast<int>(s.size());
}

bool single_ok(const std::string& value, Format format, unsigned width) {
  switch (format) {
    case Format::kU8:
      return unsigned_fits(value, 8);
    case Format::kU16:
      return unsigned_fits(value, 16);
    case Format::kU32:
      return unsigned_fits(value, 32);
    case Format::kU64:
      return unsigned_fits(value, 64);
    case Format::kInt:
      return int_fits(value);
    case Format::kText:
      return value.size() <= width;
    case Format::kVersion:
      return version_ok(value);
    case Format::kAddress:
      return address_ok(value);
    case Format::kSnaptime:
      return snaptime_ok(value);
    // Lists are checked by list_ok; in_format sends them there before it gets here.
    case Format::kIdList:
    case Format::kAddressList:
      break;
  }
  return false;
}

bool is_list(Format format) { return format == Format::kIdList || format == Format::kAddressList; }

// Every line ends in a newline and holds one item; no line at all is an
// empty list.
bool list_ok(const std::string& content, Format format) {
  if (content.empty()) return true;
  if (content.back() != '\n') return false;
  size_t from = 0;
  while (from < content.size()) {
    // Always found, since the content ends in a newline. For "1\n2\n" the items are "1" at 0 and
    // "2" at 2, and `from` then reaches 4, the size. An empty line gives an empty item, which
    // neither check accepts.
    size_t nl = content.find('\n', from);
    std::string item = content.substr(from, nl - from);
    bool ok = format == Format::kIdList
                  ? unsigned_fits(item, 32) && strtoull(item.c_str(), nullptr, 10) != 0
                  : address_ok(item);
    if (!ok) return false;
    from = nl + 1;
  }
  return true;
}

// Reads up to `limit` + 1 bytes: more than `limit` means too large.
int read_all(int fd, std::string& out, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return 0;
  }
}

// A single value takes one read: a regular file yields all it holds up to
// the size asked for, so a read that is not full has reached the end.
int read_value(int fd, std::string& out) {
  // One byte more than a value may have: a file that is too long fills all 256 bytes, and
  // in_format then refuses it for its size.
  char buf[kMaxValue + 1];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  out.assign(buf, static_cast<size_t>(n));
  return 0;
}

// The type readdir delivers saves a stat for each entry; filesystems that do not supply it say
// DT_UNKNOWN, and only then is the entry looked up.
EntryKind kind_of(int dirfd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_LNK:
      return EntryKind::kLink;
    case DT_DIR:
      return EntryKind::kDir;
    case DT_REG:
      return EntryKind::kFile;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::kOther;
  }
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW a link would be reported as whatever it points to. An entry that
  // has gone since it was listed becomes kOther.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return EntryKind::kOther;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

// For directories opened by open_dir: its flags make a plain file or a link fail with ENOTDIR or
// ELOOP. Something is there but of the wrong type, hence malformed and not unreadable.
FileState state_of_errno(int err) {
  return err == ENOENT                    ? FileState::kMissing
         : err == ENOTDIR || err == ELOOP ? FileState::kMalformed
                                          : FileState::kUnreadable;
}

}  // namespace

const char* state_word(FileState state) {
  switch (state) {
    case FileState::kOk:
      return "ok";
    case FileState::kMissing:
      return "missing";
    case FileState::kUnreadable:
      return "unreadable";
    case FileState::kMalformed:
      return "malformed";
  }
  return "?";
}

bool in_format(const std::string& content, Format format, unsigned width) {
  if (is_list(format)) return list_ok(content, format);
  // A text attribute may be an empty file: the loaders leave their
  // destination empty.
  if (content.empty()) return format == Format::kText;
  // The limit includes the newline, so a value has at most 254 characters. Lists have returned
  // above and are not bound by it.
  if (content.size() > kMaxValue || content.back() != '\n') return false;
  std::string value = content.substr(0, content.size() - 1);
  if (value.find('\n') != std::string::npos) return false;
  return single_ok(value, format, width);
}

OwnedFd open_dir(int dirfd, const std::string& name) {
  return quiet_openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Attr read_attr(int dirfd, const AttrLayout& layout) {
  Attr attr;
  // Never follows a link and never waits on a fifo planted in the store.
  OwnedFd fd = quiet_openat(dirfd, layout.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) {
    // A link in place of the file fails with ELOOP and so counts as unreadable here, unlike in
    // state_of_errno.
    attr.state = errno == ENOENT ? FileState::kMissing : FileState::kUnreadable;
    return attr;
  }
  std::string content;
  int rc = is_list(layout.format) ? read_all(fd.get(), content, kMaxList)
                                  : read_value(fd.get(), content);
  if (rc < 0) {
    attr.state = FileState::kUnreadable;
    return attr;
  }
  if (!in_format(content, layout.format, layout.width)) {
    attr.state = FileState::kMalformed;
    if (!content.empty() && content.back() == '\n') content.pop_back();
    // A malformed attribute carries a value too, the start of what was found. Callers must look at
    // the state before they use it.
    attr.value = content.substr(0, kShownBytes);
    return attr;
  }
  attr.state = FileState::kOk;
  // "abc\n" becomes "abc", while a list keeps its newlines, each of which ends an item.
  if (!is_list(layout.format) && !content.empty()) content.pop_back();
  attr.value = std::move(content);
  return attr;
}

Listing list_dir(int parent, const std::string& name, bool targets) {
  Listing listing;
  OwnedFd opened = open_dir(parent, name);
  if (!opened.valid()) {
    // Relies on errno still being that of the failed open, so nothing may come between the two.
    listing.state = state_of_errno(errno);
    return listing;
  }
  OwnedDir dir = dir_stream(std::move(opened));
  if (dir == nullptr) {
    listing.state = FileState::kUnreadable;
    return listing;
  }
  // `opened` was moved from, so the descriptor is asked of the stream. It belongs to the stream
  // and is of no use after dir.reset().
  int fd = dirfd(dir.get());
  // readdir returns null both at the end and on an error, and only errno tells them apart; it has
  // to be 0 before the call.
  errno = 0;
  while (struct dirent* d = readdir(dir.get())) {
    std::string entry_name = d->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    Entry e;
    e.name = entry_name;
    e.kind = kind_of(fd, d->d_name, d->d_type);
    if (targets && e.kind == EntryKind::kLink) {
      Link link = read_link(fd, entry_name);
      e.target = link.target;
    }
    listing.entries.push_back(std::move(e));
    // Looking up the entry's type or target may have set errno, which would make a complete
    // listing look unreadable.
    errno = 0;
  }
  // Judged before the stream is closed, as closing may change errno. Entries read before an error
  // stay in the listing.
  listing.state = errno == 0 ? FileState::kOk : FileState::kUnreadable;
  dir.reset();
  // Byte order, not numeric: "10" comes before "9". find_entry compares in the same way, and the
  // two must stay alike.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return listing;
}

const Entry* find_entry(const Listing& listing, const std::string& name) {
  auto it = std::lower_bound(listing.entries.begin(), listing.entries.end(), name,
                             [](const Entry& e, const std::string& n) { return e.name < n; });
  return it != listing.entries.end() && it->name == name ? &*it : nullptr;
}

Link read_link(int dirfd, const std::string& name) {
  Link link;
  char target[256];
  ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof(target));
  if (n < 0) {
    // EINVAL means that the name exists but is not a symbolic link.
    link.state = errno == ENOENT   ? FileState::kMissing
                 : errno == EINVAL ? FileState::kMalformed
                                   : FileState::kUnreadable;
    return link;
  }
  // readlinkat cuts a long target without an error and adds no terminating null. A full buffer may
  // therefore be a cut one, so 255 bytes is the longest target accepted.
  if (static_cast<size_t>(n) == sizeof(target)) {
    link.state = FileState::kMalformed;
    return link;
  }
  link.state = FileState::kOk;
  link.target.assign(target, static_cast<size_t>(n));
  return link;
}

}  // namespace pellctl
