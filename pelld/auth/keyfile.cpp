// Reading the key file. Like ssh with its private keys, we refuse a file that
// someone other than root could have written or anyone else could read.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "auth.hpp"
#include "owned_fd.hpp"

namespace {

// Far more than any sensible number of keys; a bigger file is refused.
constexpr size_t kMaxKeyFile = 64 * 1024;
constexpr size_t kHexDigits = 2 * kAuthKeyLen;

std::string message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string message(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// The file's bytes in guarded memory (locked, left out of core dumps) that is
// wiped when it goes.
class SecretText {
 public:
  SecretText() : bytes_(static_cast<char*>(sodium_malloc(kCapacity))) {
    if (bytes_ == nullptr) throw std::bad_alloc();
  }
  ~SecretText() { sodium_free(bytes_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  char* data() { return bytes_; }
  size_t capacity() const { return kCapacity; }
  std::string_view view(size_t len) const { return {bytes_, len}; }

 private:
  static constexpr size_t kCapacity = kMaxKeyFile + 1;
  char* bytes_;
};

// Owner, type and permissions of the open file; empty when acceptable.
std::string check_file(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) < 0) return message("fstat(%s): %s", path.c_str(), strerror(errno));
  if (!S_ISREG(st.st_mode)) return message("Key file %s is not a regular file", path.c_str());
  if (st.st_uid != 0) return message("Key file %s is not owned by root", path.c_str());
  if ((st.st_mode & 077) != 0)
    return message("Key file %s is accessible by group or others (mode %04o)", path.c_str(),
                   static_cast<unsigned>(st.st_mode & 07777));
  return "";
}

// Reads the whole file; -1 with `error` on failure or when it is too big.
ssize_t read_all(int fd, const std::string& path, SecretText& text, std::string& error) {
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, text.data() + have, text.capacity() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = message("read(%s): %s", path.c_str(), strerror(errno));
      return -1;
    }
    if (n == 0) return static_cast<ssize_t>(have);
    have += static_cast<size_t>(n);
    if (have == text.capacity()) {
      error = message("Key file %s is larger than %zu bytes", path.c_str(), kMaxKeyFile);
      return -1;
    }
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "<key id> <64 hex digits>" with blanks between and optionally after.
bool parse_key_line(std::string_view line, AuthKey* key) {
  size_t at = 0;
  uint64_t id = 0;
  while (at < line.size() && is_digit(line[at])) {
    id = id * 10 + static_cast<uint64_t>(line[at] - '0');
    if (id > UINT32_MAX) return false;
    at++;
  }
  if (at == 0 || at == line.size() || !is_blank(line[at])) return false;
  while (at < line.size() && is_blank(line[at])) at++;
  std::string_view hex = line.substr(at);
  size_t end = 0;
  while (end < hex.size() && !is_blank(hex[end])) end++;
  for (size_t i = end; i < hex.size(); i++)
    if (!is_blank(hex[i])) return false;
  if (end != kHexDigits) return false;
  size_t bin_len = 0;
  const char* hex_end = nullptr;
  if (sodium_hex2bin(key->key.data(), key->key.size(), hex.data(), end, nullptr, &bin_len,
                     &hex_end) != 0 ||
      bin_len != kAuthKeyLen || hex_end != hex.data() + end)
    return false;
  key->id = static_cast<uint32_t>(id);
  return true;
}

int parse_keys(std::string_view text, const std::string& path, AuthKeyring* ring,
               std::string& error) {
  AuthKeyring keys;
  int lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    lineno++;
    if (line.empty() || line[0] == '#') continue;
    AuthKey key;
    bool parsed = parse_key_line(line, &key);
    bool added = parsed && keys.add(key);
    sodium_memzero(key.key.data(), key.key.size());
    if (!parsed) {
      error = message("Malformed key file %s line %d", path.c_str(), lineno);
      return -1;
    }
    if (!added) {
      error = message("Duplicate key id %u in key file %s line %d", key.id, path.c_str(), lineno);
      return -1;
    }
  }
  if (keys.empty()) {
    error = message("No key in key file %s", path.c_str());
    return -1;
  }
  *ring = std::move(keys);
  return 0;
}

}  // namespace

int auth_keyfile_load(const std::string& path, AuthKeyring* ring, std::string& error) {
  if (sodium_init() < 0) {
    error = "sodium_init() failed";
    return -1;
  }
  // Non-blocking, so that a FIFO in its place is refused instead of waited on.
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK),
             OwnedFd::Close::kQuiet);
  if (!fd.valid()) {
    error = message("open(%s): %s", path.c_str(), strerror(errno));
    return -1;
  }
  SecretText text;
  error = check_file(fd.get(), path);
  ssize_t len = error.empty() ? read_all(fd.get(), path, text, error) : -1;
  fd.reset();
  if (len < 0) return -1;
  return parse_keys(text.view(static_cast<size_t>(len)), path, ring, error);
}
