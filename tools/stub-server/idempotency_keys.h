#pragma once
// The Idempotency-Key values of accepted events, with the id each event was given, so that a
// client repeating a post (its own retry, or a later resend of a kept event) gets the first
// answer again instead of a second event. Keys are remembered per credential (the logged-in
// user or the token) and for the server's lifetime, up to a count: beyond it the oldest key is
// forgotten. Each key is kept as a fixed-size digest, so a long key costs no more than a short one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillo::stub {

class IdempotencyKeys {
 public:
  // A credential and a key, as they are kept.
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view credential, std::string_view key);

  explicit IdempotencyKeys(std::size_t capacity) : capacity_(capacity) {}

  // The id of the event accepted earlier under `key`, if it is remembered.
  std::optional<std::uint64_t> find(const Digest& key) const;
  // Remembers that the event accepted under `key` got `id`; it is no longer held.
  void remember(const Digest& key, std::uint64_t id);

  // An event under `key` is being printed: it is neither accepted nor refused yet.
  void hold(const Digest& key) { held_.insert(key); }
  void release(const Digest& key) { held_.erase(key); }
  bool held(const Digest& key) const { return held_.count(key) != 0; }

  std::size_t size() const { return ids_.size(); }

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);  // a cryptographic digest is evenly spread already
      return h;
    }
  };

  std::size_t capacity_;
  std::unordered_map<Digest, std::uint64_t, DigestHash> ids_;
  std::deque<Digest> order_;  // oldest first
  std::unordered_set<Digest, DigestHash> held_;
};

}  // namespace quillo::stub
