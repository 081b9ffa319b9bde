// vorelin-release: the maintainers' side of signed releases.
//
//   vorelin-release keygen --out DIR
//       Makes an Ed25519 key pair: DIR/release-private.pem (mode 0600, keep it off the release
//       server) and DIR/release-public.hex. Prints the public key, the value for the CMake cache
//       entry VORELIN_UPDATE_PUBLIC_KEY. Existing files are never overwritten.
//   vorelin-release pubkey --key PRIVATE.pem
//       Prints the public key of a private key.
//   vorelin-release sign --key PRIVATE.pem --url /PATH/ON/SERVER [--format FORMAT] FILE
//       Prints the manifest entry of FILE as JSON: {"url", "sha256", "sig"}, where `sig` is the
//       standard Base64 Ed25519 signature over the file's 32-byte SHA-256 digest. With --format
//       it prints the keys to merge into the application release instead: {"format", "file"} for
//       "macos-app" and "source-zip", {"assets": {"linux-deb": entry}} for "linux-deb" (the
//       package sits beside the macOS bundle in the same release). A linux-deb FILE must be a
//       Debian package.
//   vorelin-release verify --public-key HEX --sha256 HEX --sig BASE64 FILE
//       Checks FILE exactly as the application does; exit status 0 when it would be accepted.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "updates/verify.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

int usage() {
  std::cerr << "usage:\n"
               "  vorelin-release keygen --out DIR\n"
               "  vorelin-release pubkey --key PRIVATE.pem\n"
               "  vorelin-release sign --key PRIVATE.pem --url /PATH/ON/SERVER [--format FORMAT] FILE\n"
               "  vorelin-release verify --public-key HEX --sha256 HEX --sig BASE64 FILE\n";
  return 2;
}

// "--name value" pairs plus at most one positional argument.
struct Args {
  std::map<std::string, std::string> options;
  std::optional<std::string> file;
};

std::optional<Args> parse(int argc, char** argv, const std::vector<std::string>& known) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      std::string name = arg.substr(2);
      bool ok = false;
      for (const auto& k : known) ok = ok || k == name;
      if (!ok || i + 1 >= argc) return std::nullopt;
      a.options[name] = argv[++i];
    } else if (!a.file) {
      a.file = arg;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

Pkey load_private(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return nullptr;
  Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::string public_hex(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32) return "";
  return updates::to_hex(raw, size);
}

// Created only when absent, with the given mode from the start.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

int keygen(const Args& a) {
  auto out = a.options.find("out");
  if (out == a.options.end() || a.file) return usage();
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    std::cerr << "vorelin-release: key generation failed\n";
    return 1;
  }
  Pkey key(raw);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::cerr << "vorelin-release: cannot encode the key\n";
    return 1;
  }
  char* pem = nullptr;
  long size = BIO_get_mem_data(bio.get(), &pem);
  const std::string priv_path = out->second + "/release-private.pem";
  const std::string pub_path = out->second + "/release-public.hex";
  const std::string pub = public_hex(key.get());
  if (::access(priv_path.c_str(), F_OK) == 0 || ::access(pub_path.c_str(), F_OK) == 0) {
    std::cerr << "vorelin-release: a key already exists in " << out->second << "; not overwritten\n";
    return 1;
  }
  if (!write_new_file(priv_path, std::string(pem, static_cast<std::size_t>(size)), 0600) ||
      !write_new_file(pub_path, pub + "\n", 0644)) {
    std::cerr << "vorelin-release: cannot write the key files in " << out->second << "\n";
    return 1;
  }
  std::cout << pub << "\n";
  return 0;
}

int pubkey(const Args& a) {
  auto path = a.options.find("key");
  if (path == a.options.end() || a.file) return usage();
  Pkey key = load_private(path->second);
  if (!key) {
    std::cerr << "vorelin-release: not an Ed25519 private key: " << path->second << "\n";
    return 1;
  }
  std::cout << public_hex(key.get()) << "\n";
  return 0;
}

// A Debian package is an ar archive whose first member is "debian-binary" (the name padded with
// blanks, or ended with "/" by GNU-style writers).
bool is_debian_package(const std::string& data) {
  return data.size() > 22 && data.rfind("!<arch>\n", 0) == 0 && data.compare(8, 13, "debian-binary") == 0 &&
         (data[21] == ' ' || data[21] == '/');
}

int sign(const Args& a) {
  auto path = a.options.find("key");
  auto url = a.options.find("url");
  if (path == a.options.end() || url == a.options.end() || !a.file) return usage();
  std::string format;
  if (auto f = a.options.find("format"); f != a.options.end()) {
    format = f->second;
    if (format != "macos-app" && format != "source-zip" && format != "linux-deb") {
      std::cerr << "vorelin-release: --format is macos-app, source-zip or linux-deb\n";
      return 2;
    }
  }
  if (url->second.empty() || url->second.front() != '/') {
    std::cerr << "vorelin-release: --url is the file's path on the release server and begins with /\n";
    return 2;
  }
  Pkey key = load_private(path->second);
  if (!key) {
    std::cerr << "vorelin-release: not an Ed25519 private key: " << path->second << "\n";
    return 1;
  }
  auto data = read_all(*a.file);
  if (!data) {
    std::cerr << "vorelin-release: cannot read " << *a.file << "\n";
    return 1;
  }
  // Signing the wrong file for Linux installs would only show when they refuse to install it.
  if (format == "linux-deb" && !is_debian_package(*data)) {
    std::cerr << "vorelin-release: " << *a.file << " is not a Debian package\n";
    return 1;
  }
  // The signature covers the digest, not the file: the application verifies it that way.
  const auto digest = updates::sha256(*data);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t sig_size = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_size, digest.data(), digest.size()) != 1) {
    std::cerr << "vorelin-release: signing failed\n";
    return 1;
  }
  nlohmann::ordered_json entry{{"url", url->second},
                               {"sha256", updates::to_hex(digest.data(), digest.size())},
                               {"sig", updates::base64_encode(sig, sig_size)}};
  if (format == "linux-deb")
    entry = {{"assets", {{"linux-deb", entry}}}};
  else if (!format.empty())
    entry = {{"format", format}, {"file", entry}};
  std::cout << entry.dump(2) << "\n";
  return 0;
}

int verify(const Args& a) {
  auto key = a.options.find("public-key");
  auto sha = a.options.find("sha256");
  auto sig = a.options.find("sig");
  if (key == a.options.end() || sha == a.options.end() || sig == a.options.end() || !a.file) return usage();
  auto data = read_all(*a.file);
  if (!data) {
    std::cerr << "vorelin-release: cannot read " << *a.file << "\n";
    return 1;
  }
  if (!updates::verify_bytes(*data, sha->second, sig->second, key->second)) {
    std::cout << "ditolak\n";
    return 1;
  }
  std::cout << "sah\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::optional<Args> args;
  if (command == "keygen" && (args = parse(argc, argv, {"out"}))) return keygen(*args);
  if (command == "pubkey" && (args = parse(argc, argv, {"key"}))) return pubkey(*args);
  if (command == "sign" && (args = parse(argc, argv, {"key", "url", "format"}))) return sign(*args);
  if (command == "verify" && (args = parse(argc, argv, {"public-key", "sha256", "sig"}))) return verify(*args);
  return usage();
}
