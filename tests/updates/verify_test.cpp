// The verification of downloaded bytes, attacked from every side: each attack must answer false.
#include "updates/verify.h"

#include <gtest/gtest.h>

#include "support/release_server.h"

namespace {

// Takes its text by value, so the caller's digest or key keeps its own case and both spellings can
// stand in one table.
std::string upper(std::string s) {
  // A plain char may be signed, and std::toupper is undefined for negative values other than EOF,
  // hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(Verify, AcceptsOnlyTheDigestSignedByTheBuiltInKey) {
  // The second key signs the same data, so its signature is well formed and fails only because the
  // wrong key made it.
  testsupport::SigningKey key, other;
  const std::string data = "firmware image \x01\x02\x03";
  const auto entry = key.entry("/f.bin", data);
  const std::string sha = entry["sha256"], sig = entry["sig"];
  const std::string pub = key.public_hex();

  // The tampered file with its own digest has data and digest that agree, so only the signature,
  // made over the old digest, can turn it down. The cut signature is still valid base64: 80
  // symbols give 60 bytes and "AA==" one more, so the refusal must come after decoding.
  const struct {
    const char* name;
    // All four are strings, so a row with two of them swapped still compiles: keep the order data,
    // digest, signature, key.
    std::string data, sha, sig, key;
    bool accepted;
  } cases[] = {
      {"genuine", data, sha, sig, pub, true},
      {"upper-case hex digest", data, upper(sha), sig, pub, true},
      {"upper-case hex key", data, sha, sig, upper(pub), true},
      {"line breaks inside the signature", data, sha, sig.substr(0, 40) + "\n" + sig.substr(40) + "\n", pub, true},
      {"tampered file", data + "!", sha, sig, pub, false},
      {"tampered file with its own digest", data + "!", key.entry("/f", data + "!")["sha256"], sig, pub, false},
      {"signature over the file, not the digest", data, sha, key.sign_bytes(data), pub, false},
      {"another key's signature", data, sha, other.sign_digest(data), pub, false},
      {"checked against another key", data, sha, sig, other.public_hex(), false},
      {"empty key", data, sha, sig, "", false},
      {"key not hex", data, sha, sig, std::string(64, 'z'), false},
      {"key too short", data, sha, sig, pub.substr(0, 62), false},
      {"trailing blank after the digest", data, sha + " ", sig, pub, false},
      {"leading blank before the digest", data, " " + sha, sig, pub, false},
      {"missing digest", data, "", sig, pub, false},
      {"missing signature", data, sha, "", pub, false},
      {"padding missing", data, sha, sig.substr(0, sig.size() - 2), pub, false},
      {"padding too long", data, sha, sig + "=", pub, false},
      {"data after the padding", data, sha, sig + "AAAA", pub, false},
      {"signature cut short", data, sha, sig.substr(0, 80) + "AA==", pub, false},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::verify_bytes(c.data, c.sha, c.sig, c.key), c.accepted) << c.name;
}

TEST(Verify, Base64FollowsTheStandardAlphabetAndPadding) {
  auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  EXPECT_EQ(text(*updates::base64_decode("aGVsbG8=")), "hello");
  EXPECT_EQ(text(*updates::base64_decode("aGVs bG8=\r\n")), "hello");  // blanks and breaks skipped
  // Six symbols carry 36 bits: four whole bytes, with four bits left over that make no byte.
  EXPECT_EQ(text(*updates::base64_decode("aGVsbA==")), "hell");
  EXPECT_EQ(text(*updates::base64_decode("")), "");
  // With "-" and "_" read as "+" and "/", this would decode to 0xfb 0xff.
  EXPECT_FALSE(updates::base64_decode("-_8="));       // URL-safe letters are not in the alphabet
  EXPECT_FALSE(updates::base64_decode("aGVsbG8"));    // padding missing
  EXPECT_FALSE(updates::base64_decode("aGVsbA="));    // half the padding
  EXPECT_FALSE(updates::base64_decode("aGVsbG8=="));  // one "=" too many
  EXPECT_FALSE(updates::base64_decode("a"));          // one symbol cannot make a byte
  // Chosen to reach the last two symbols of the alphabet: the first three bytes encode to "+/8A",
  // and 0x10 alone to "EA==". The zero byte shows that the length passed in, not a terminator,
  // ends the input.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(updates::base64_encode(bytes, 4), "+/8AEA==");
  EXPECT_EQ(*updates::base64_decode("+/8AEA=="), std::vector<std::uint8_t>(bytes, bytes + 4));
}
