/*
 * Decides whether a digest matches its published hex text and carries a good Ed25519 signature,
 * using OpenSSL for the cryptography and its own hex and Base64 decoders. verify_bytes hashes its
 * input and passes the result to verify_digest; data hashed in pieces through Sha256Stream can
 * enter there directly with what finish() returns. Both verify functions turn exceptions into
 * false, whereas sha256 called on its own throws when hashing fails.
 */
#include "updates/verify.h"

#include <cctype>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace updates {

namespace {

// These deleters let unique_ptr release the OpenSSL handles on every early return in
// verify_digest.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64. "=" gives -1 like any foreign character, so base64_decode has to deal
// with padding before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw std::runtime_error("SHA-256 tidak tersedia");
  return digest;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  // Two characters make one byte, so an odd length cannot be decoded. Empty text is valid and
  // gives an empty vector.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0, padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;                   // outside the alphabet: skipped (line breaks, blanks)
    if (padding > 0) return std::nullopt;  // data after the padding
    ++symbols;
    // Six bits come in per symbol and a byte leaves once eight are there. "TWE=" brings 19, 22 and
    // 4: after 12 bits 77 goes out and 4 bits stay, after the next 6 bits 97 goes out and 2 stay.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits just written. At most 4 remain, so the buffer cannot overflow however long
      // the text is.
      buffer &= (1u << bits) - 1;
    }
  }
  // The padding must complete the last group of four exactly.
  const std::size_t rest = symbols % 4;
  // A single leftover symbol holds 6 bits, too few for a byte. Two need "==" and three need "=",
  // so "TWE" without its padding is refused.
  if (rest == 1 || padding != (rest == 0 ? 0 : 4 - rest)) return std::nullopt;
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    // Three bytes fill 24 bits, read back as four groups of six; absent bytes count as zero and
    // their symbols become "=". The single byte 77 gives "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kBase64[n & 63] : '=');
  }
  return out;
}

bool verify_bytes(std::string_view data, std::string_view sha256_hex, std::string_view sig_b64,
                  std::string_view public_key_hex) {
  try {
    return verify_digest(sha256(data), sha256_hex, sig_b64, public_key_hex);
  } catch (...) {
    return false;
  }
}

bool verify_digest(const std::array<std::uint8_t, 32>& digest, std::string_view sha256_hex, std::string_view sig_b64,
                   std::string_view public_key_hex) {
  try {
    if (public_key_hex.empty()) return false;
    std::string expected(sha256_hex);
    // to_hex writes lower case, so the published text is lowered to match. The cast matters
    // because tolower on a negative char is undefined.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (to_hex(digest.data(), digest.size()) != expected) return false;

    auto signature = base64_decode(sig_b64);
    if (!signature || signature->empty()) return false;
    // 64 characters decode to 32 bytes, the raw length of an Ed25519 public key.
    auto key = public_key_hex.size() == 64 ? from_hex(public_key_hex) : std::nullopt;
    if (!key) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; the message it verifies is the 32
    // digest bytes themselves.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL may return a negative value for an error, which would pass as true without the
    // comparison to 1.
    return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(), digest.data(), digest.size()) == 1;
  } catch (...) {
    return false;
  }
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()), ok_(false) {
  ok_ = ctx_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

bool Sha256Stream::update(const void* data, std::size_t size) {
  // Once a step fails, ok_ stays false and later pieces are not hashed, so a caller may check the
  // last result alone.
  ok_ = ok_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1;
  return ok_;
}

std::array<std::uint8_t, 32> Sha256Stream::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // A failed context gives all zeros, which no published digest equals.
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    out.fill(0);
  // The stream is used up: a further update() returns false and a second finish() gives all zeros.
  ok_ = false;
  return out;
}

}  // namespace updates
