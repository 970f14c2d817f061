#pragma once

// Message authentication: a fixed-size trailer after the last byte a message
// kind uses, carrying a key id, the sender's real-time clock and an
// HMAC-SHA256 tag over everything before the tag. Receivers that do not check
// it ignore it by the framing rules (it is shorter than a vdisk entry).

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "netlib.hpp"

constexpr size_t kAuthKeyLen = 32;
constexpr size_t kAuthTagLen = 32;

// The magic's first and last bytes are never part of ASCII or UTF-8 text, so
// no text field can end a message with it.
constexpr unsigned char kAuthMagic[4] = {0xFE, 'P', 'A', 0xFF};

struct __attribute__((packed)) AuthTrailer {
  unsigned char magic[4];
  uint32_t key_id;
  uint64_t timestamp_us;  // sender's CLOCK_REALTIME in microseconds
  unsigned char tag[kAuthTagLen];
};

static_assert(sizeof(AuthTrailer) == 48);
static_assert(offsetof(AuthTrailer, magic) == 0);
static_assert(offsetof(AuthTrailer, key_id) == 4);
static_assert(offsetof(AuthTrailer, timestamp_us) == 8);
static_assert(offsetof(AuthTrailer, tag) == 16);
// Fewer leftover bytes than a vdisk entry are ignored by every receiver, and a
// DS_PING without datastore entry must still read as one.
static_assert(sizeof(AuthTrailer) < sizeof(VDiskEntry));
static_assert(sizeof(Hdr) + sizeof(AuthTrailer) < sizeof(Hdr) + sizeof(DatastoreEntry));

// HMAC-SHA256 of `msg` under a key of any length.
void auth_mac(const unsigned char* key, size_t keylen, const unsigned char* msg, size_t len,
              unsigned char tag[kAuthTagLen]);
// Constant-time comparison of two tags.
bool auth_tag_equal(const unsigned char* a, const unsigned char* b);

struct AuthKey {
  uint32_t id = 0;
  std::array<unsigned char, kAuthKeyLen> key = {};
};

// The keys of the key file in file order: the first signs, every one verifies.
// The keys live in libsodium's guarded memory: locked in RAM, left out of core
// dumps, and wiped when the ring goes.
class AuthKeyring {
 public:
  AuthKeyring() = default;
  ~AuthKeyring();
  AuthKeyring(AuthKeyring&& other) noexcept;
  AuthKeyring& operator=(AuthKeyring&& other) noexcept;
  AuthKeyring(const AuthKeyring&) = delete;
  AuthKeyring& operator=(const AuthKeyring&) = delete;

  // False when the id is already there.
  bool add(const AuthKey& key);
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const AuthKey& signer() const { return keys_[0]; }
  const AuthKey* find(uint32_t id) const;

 private:
  void release();
  AuthKey* keys_ = nullptr;  // from sodium_allocarray
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads a key file: lines "<key id> <64 hex digits>", empty lines and lines
// starting with '#' skipped. The file must be a regular file owned by root
// with no permission for group or others. 0 with the keys in `ring`; -1 with
// `error` naming the file (and the line), never a key.
[[nodiscard]] int auth_keyfile_load(const std::string& path, AuthKeyring* ring, std::string& error);

// Appends a trailer signed with `key` to the message buf[0, len). 0 with the
// new length; -1 when the trailer would pass `size`.
[[nodiscard]] int auth_sign(const AuthKey& key, uint64_t timestamp_us, unsigned char* buf,
                            size_t len, size_t size, size_t* signed_len);

enum class AuthVerdict {
  kUnsigned,   // no trailer at the end
  kValid,      // a good trailer, newer than anything accepted from its sender
  kBad,        // a trailer that fails: unknown key id or wrong tag
  kStale,      // a good trailer whose time is outside the window, or too far ahead
  kReplay,     // a good trailer not newer than the last accepted one
  kDuplicate,  // the last accepted datagram again (several multicast groups)
};

// The newest accepted timestamp per node id, the one field of a datagram's
// identity that the tag covers (its source address is not). A sender stamps
// every datagram with a strictly increasing time across all its nodes, so a
// node's genuine datagrams only rise, whatever address or group they come
// through. Below the floor everything is a replay: the floor is the time the
// table was made (the daemon's start: what was sent before it cannot be told
// from a replay) and rises to the newest time evicted, but never past the
// receiver's clock less the allowed skew: a sender that stamps ahead (a key
// holder may) must not turn the genuine nodes' next datagrams into replays.
// Holds at most `capacity` nodes; a new node beyond it evicts the one heard
// from longest ago, so the evicted ones stay the oldest and the floor covers
// them.
class AuthReplayTable {
 public:
  explicit AuthReplayTable(size_t capacity = kDefaultCapacity, uint64_t floor_us = 0)
      : capacity_(capacity), start_floor_us_(floor_us) {}
  static constexpr size_t kDefaultCapacity = 4096;

  // kValid (and recorded) when newer than the last accepted for the node and
  // above the floor, else kReplay or kDuplicate. `now_us` is the receiver's
  // clock and `skew_us` how far the hosts' clocks may be apart.
  AuthVerdict admit(uint32_t node, uint64_t timestamp_us, uint64_t now_us, uint64_t skew_us);
  size_t size() const { return last_.size(); }

 private:
  bool below_floor(uint64_t timestamp_us, uint64_t now_us, uint64_t skew_us) const;
  void evict_oldest();
  size_t capacity_;
  uint64_t start_floor_us_;
  uint64_t evicted_us_ = 0;  // newest time evicted; 0 while none was
  std::map<uint32_t, uint64_t> last_;
  std::set<std::pair<uint64_t, uint32_t>> by_time_;  // last_ in time order, node ids on ties
};

// Checks a received datagram. A trailer is recognised by the magic at
// len - sizeof(AuthTrailer). On kValid `body_len` is the length without it;
// otherwise the whole length.
struct AuthCheck {
  AuthVerdict verdict;
  size_t body_len;
};
// A good trailer is stale when its time is more than `window_s` seconds from
// `now_us`, or more than `skew_s` ahead of it.
AuthCheck auth_check(const AuthKeyring& ring, AuthReplayTable& replay, const unsigned char* buf,
                     size_t len, uint64_t now_us, int window_s, int skew_s);

// Whether a datagram with this verdict is applied in `mode` (an AuthMode).
bool auth_admits(int mode, AuthVerdict verdict);

// The daemon's authentication state.
// Initialises libsodium and, unless auth_mode is off, loads the key file;
// -1 with `error` when either fails.
[[nodiscard]] int auth_load_keys(std::string& error);
// SIGHUP: loads the key file again; a bad file keeps the keys in force.
void auth_reload_keys();
void auth_module_teardown();
// Bytes a builder leaves free at the end of the buffer for the trailer.
size_t auth_reserve();
// Appends the trailer when messages are signed. 0 with the length to send
// (unchanged when they are not); -1 when it would not fit.
[[nodiscard]] int auth_seal(unsigned char* buf, size_t len, size_t size, size_t* out_len);
// Whether a received datagram is applied; counts and logs a drop. `len` is
// cut to the body when a trailer was checked.
bool auth_accept(const unsigned char* buf, size_t* len, const struct sockaddr_in& from);
// End of a statistics period: the drop counts, when any is non-zero.
void auth_stats();
