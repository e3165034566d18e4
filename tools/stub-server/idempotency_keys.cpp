/*
 * Reduces each credential and key to one SHA-256 digest and pairs digests with event ids, a map
 * serving lookups and a queue choosing which pair to forget.
 */
#include "idempotency_keys.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace quillo::stub {

IdempotencyKeys::Digest IdempotencyKeys::digest(std::string_view credential, std::string_view key) {
  // The credential and the key, separated by a byte neither contains.
  std::string input;
  input.reserve(credential.size() + 1 + key.size());
  input.append(credential);
  input += '\0';
  input.append(key);
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::optional<std::uint64_t> IdempotencyKeys::find(const Digest& key) const {
  auto it = ids_.find(key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void IdempotencyKeys::remember(const Digest& key, std::uint64_t id) {
  // The hold ends even when capacity is 0 and nothing gets stored.
  held_.erase(key);
  if (capacity_ == 0) return;
  // A repeated key keeps its first id and queue place, so map and queue hold the same keys.
  if (!ids_.emplace(key, id).second) return;
  order_.push_back(key);
  if (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace quillo::stub
