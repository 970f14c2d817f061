// The keys in force: the first signs, every one verifies.

#include <sodium.h>

#include "auth.hpp"

AuthKeyring::~AuthKeyring() { wipe(); }

AuthKeyring::AuthKeyring(AuthKeyring&& other) noexcept : keys_(std::move(other.keys_)) {
  other.keys_.clear();
}

AuthKeyring& AuthKeyring::operator=(AuthKeyring&& other) noexcept {
  if (this != &other) {
    wipe();
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}

void AuthKeyring::wipe() {
  for (AuthKey& k : keys_) sodium_memzero(k.key.data(), k.key.size());
  keys_.clear();
}

bool AuthKeyring::add(const AuthKey& key) {
  if (find(key.id) != nullptr) return false;
  // Grown by hand so that no copy of a key is left behind in freed memory.
  if (keys_.size() == keys_.capacity()) {
    std::vector<AuthKey> bigger;
    bigger.reserve(keys_.empty() ? 4 : keys_.size() * 2);
    bigger.insert(bigger.end(), keys_.begin(), keys_.end());
    wipe();
    keys_ = std::move(bigger);
  }
  keys_.push_back(key);
  return true;
}

const AuthKey* AuthKeyring::find(uint32_t id) const {
  for (const AuthKey& k : keys_)
    if (k.id == id) return &k;
  return nullptr;
}
