/*
 * Gives tests an HTTPS release server on loopback and a key to sign what it publishes. The
 * certificates are built once, on first use, and kept as PEM files in a temporary folder; a server
 * loads one pair of them, while the client configuration names the first CA. Request handlers and
 * the test's thread share the replies, hit counts and held path under one mutex.
 */
#include "support/release_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "updates/verify.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey ec_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds an extension from OpenSSL's text form. The context lets "hash" read the key of cert and
// "keyid" read the issuer's key identifier, so both must be in place before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA certificate when `issuer` is null (self-signed), otherwise a server certificate for `san`.
Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A CA signs itself, so its issuer name is its own subject, which must be filled in before this
  // copy.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The CA needs this identifier too: "keyid:always" below copies it into the leaf and fails when
  // the issuer has none. It hashes the public key, so that is set earlier.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes whichever of the two is not null. The key goes out unencrypted, so the server can load it
// without a passphrase.
void write_pem(const fs::path& file, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), std::fclose);
  check(f != nullptr, "open");
  if (cert) check(PEM_write_X509(f.get(), cert) == 1, "write cert");
  if (key) check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

// Made once per test program: key generation is the slow part.
struct Pki {
  TempDir dir;
  fs::path ca = dir / "ca.pem";
  fs::path trusted_cert = dir / "trusted.pem", trusted_key = dir / "trusted.key";
  fs::path wrong_cert = dir / "wrong-host.pem", wrong_key = dir / "wrong-host.key";
  fs::path untrusted_cert = dir / "untrusted.pem", untrusted_key = dir / "untrusted.key";

  Pki() {
    Pkey ca_key = ec_key();
    Cert ca_cert = make_cert("Vorelin Test CA", ca_key.get(), nullptr, nullptr, nullptr);
    write_pem(ca, ca_cert.get(), nullptr);

    // One key serves all three leaves, which saves two key generations; only names and signer
    // differ.
    Pkey leaf_key = ec_key();
    // Clients connect by address, so the IP entry is what matches; a DNS entry alone would not.
    Cert trusted = make_cert("127.0.0.1", leaf_key.get(), ca_cert.get(), ca_key.get(), "IP:127.0.0.1,DNS:localhost");
    write_pem(trusted_cert, trusted.get(), nullptr);
    write_pem(trusted_key, nullptr, leaf_key.get());
    // Signed by the right CA but for another name, so only the host check can reject it.
    Cert wrong = make_cert("rilis.example", leaf_key.get(), ca_cert.get(), ca_key.get(), "DNS:rilis.example");
    write_pem(wrong_cert, wrong.get(), nullptr);
    write_pem(wrong_key, nullptr, leaf_key.get());

    Pkey other_ca_key = ec_key();
    Cert other_ca = make_cert("Somebody Else's CA", other_ca_key.get(), nullptr, nullptr, nullptr);
    // The names are right, but the signer's certificate is never written out, so the chain ends at
    // a CA that ca.pem lacks.
    Cert untrusted =
        make_cert("127.0.0.1", leaf_key.get(), other_ca.get(), other_ca_key.get(), "IP:127.0.0.1,DNS:localhost");
    write_pem(untrusted_cert, untrusted.get(), nullptr);
    write_pem(untrusted_key, nullptr, leaf_key.get());
  }

  // The local static is built once even when threads race; if building throws, the next call tries
  // again.
  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
};

// Ed25519 hashes internally, so the digest type stays null and the one-shot call must be used. A
// signature is always 64 bytes.
std::string sign_raw(EVP_PKEY* key, const unsigned char* data, std::size_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t sig_size = sizeof sig;
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx.get(), sig, &sig_size, data, size) == 1,
        "ed25519 sign");
  return updates::base64_encode(sig, sig_size);
}

}  // namespace

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  check(ok, "ed25519 key");
  key_ = key;
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  check(EVP_PKEY_get_raw_public_key(key, raw, &size) == 1, "raw public key");
  public_hex_ = updates::to_hex(raw, size);
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// The signed message is the 32 binary digest bytes, not their hex text.
std::string SigningKey::sign_digest(const std::string& data) const {
  auto digest = updates::sha256(data);
  return sign_raw(static_cast<EVP_PKEY*>(key_), digest.data(), digest.size());
}

std::string SigningKey::sign_bytes(const std::string& data) const {
  return sign_raw(static_cast<EVP_PKEY*>(key_), reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

nlohmann::json SigningKey::entry(const std::string& url, const std::string& data) const {
  auto digest = updates::sha256(data);
  return {{"url", url}, {"sha256", updates::to_hex(digest.data(), digest.size())}, {"sig", sign_digest(data)}};
}

ReleaseServer::ReleaseServer(Cert cert) {
  const Pki& pki = Pki::get();
  const fs::path* files[3][2] = {{&pki.trusted_cert, &pki.trusted_key},
                                 {&pki.wrong_cert, &pki.wrong_key},
                                 {&pki.untrusted_cert, &pki.untrusted_key}};
  // The rows above follow the order of Cert (Trusted 0, WrongHost 1, Untrusted 2), so the two must
  // change together.
  const int which = static_cast<int>(cert);
  server_ = std::make_unique<httplib::SSLServer>(files[which][0]->c_str(), files[which][1]->c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(m_);
    // Counted before the wait, so a test can poll hits() to learn that a held request has arrived.
    ++hits_[req.path];
    // Waiting gives up the mutex, so set(), hits() and release() still work meanwhile. The reply
    // is looked up afterwards, so one set during the hold is what gets sent.
    released_.wait(lk, [&] { return held_ != req.path; });
    auto it = replies_.find(req.path);
    if (it == replies_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.type.c_str());
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
  serving_ = std::thread([this] { server_->listen_after_bind(); });
  // The library's stop() is lost on a server whose loop has not begun, and the destructor's join
  // would then wait for ever: hand the server out only once it serves.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held handlers must be let go first, or the join would wait on them for ever.
ReleaseServer::~ReleaseServer() {
  release();
  server_->stop();
  if (serving_.joinable()) serving_.join();
}

fs::path ReleaseServer::ca_bundle() const { return Pki::get().ca; }

void ReleaseServer::set(const std::string& path, int status, std::string body, const std::string& content_type) {
  std::lock_guard lk(m_);
  replies_[path] = Reply{status, std::move(body), content_type};
}

// One path is held at a time: a second call replaces the first.
void ReleaseServer::hold(const std::string& path) {
  std::lock_guard lk(m_);
  held_ = path;
}

void ReleaseServer::release() {
  {
    std::lock_guard lk(m_);
    // No request path is empty, since the route demands a leading slash, so this frees every
    // waiter.
    held_.clear();
  }
  released_.notify_all();
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

updates::Config release_config(const fs::path& data_dir, const ReleaseServer& server, const SigningKey& key,
                               bool packaged, const std::string& version) {
  updates::Config c;
  c.app_version = version;
  c.packaged = packaged;
  c.data_dir = data_dir;
  c.release.server_url = server.base_url() + "/";
  c.release.public_key_hex = key.public_hex();
  c.release.ca_bundle = server.ca_bundle();
  // Tests wait on nothing slow; a few seconds bound every request.
  c.manifest_limits.wait_seconds = 5;
  c.download_limits.wait_seconds = 5;
  return c;
}

}  // namespace testsupport
