// The keys in force: the first signs, every one verifies.

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "auth.hpp"

AuthKeyring::~AuthKeyring() { release(); }

AuthKeyring::AuthKeyring(AuthKeyring&& other) noexcept
    : keys_(std::exchange(other.keys_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AuthKeyring& AuthKeyring::operator=(AuthKeyring&& other) noexcept {
  if (this != &other) {
    release();
    keys_ = std::exchange(other.keys_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// sodium_free wipes the area before it gives it back.
void AuthKeyring::release() {
  if (keys_ != nullptr) sodium_free(keys_);
  keys_ = nullptr;
  size_ = capacity_ = 0;
}

bool AuthKeyring::add(const AuthKey& key) {
  if (find(key.id) != nullptr) return false;
  if (size_ == capacity_) {
    // Guarded areas are page-sized anyway: grow in steps of several keys.
    // The old area is wiped by sodium_free, so no copy of a key is left behind.
    if (sodium_init() < 0) abort();
    size_t bigger = capacity_ == 0 ? 8 : capacity_ * 2;
    auto* area = static_cast<AuthKey*>(sodium_allocarray(bigger, sizeof(AuthKey)));
    if (area == nullptr) throw std::bad_alloc();
    if (size_ != 0) memcpy(area, keys_, size_ * sizeof(AuthKey));
    size_t kept = size_;
    release();
    keys_ = area;
    size_ = kept;
    capacity_ = bigger;
  }
  new (&keys_[size_++]) AuthKey(key);
  return true;
}

const AuthKey* AuthKeyring::find(uint32_t id) const {
  for (size_t i = 0; i < size_; i++)
    if (keys_[i].id == id) return &keys_[i];
  return nullptr;
}
