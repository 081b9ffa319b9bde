// Deciding whether downloaded bytes are a genuine release: their SHA-256 digest must match the
// published one and an Ed25519 signature over that 32-byte digest (not over the file) must verify
// against the public key built into the application. The release server alone cannot make the
// application accept a file. Every doubt answers false.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

// SHA-256 of `data`.
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

// Standard Base64 ("+", "/", "=" padding). Characters outside the alphabet are skipped; padding
// that does not fit the data, or data after the padding, fails.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// True when `data` hashes to `sha256_hex` (compared in lower case, blanks not trimmed) and
// `sig_b64` is a valid Ed25519 signature of the digest under `public_key_hex` (64 hex characters).
// An empty or malformed key, a missing signature or anything undecodable gives false.
bool verify_bytes(std::string_view data, std::string_view sha256_hex, std::string_view sig_b64,
                  std::string_view public_key_hex);
// The same check for a file hashed as it arrived: `digest` is its SHA-256.
bool verify_digest(const std::array<std::uint8_t, 32>& digest, std::string_view sha256_hex, std::string_view sig_b64,
                   std::string_view public_key_hex);

// SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
  bool ok_;
};

}  // namespace updates
