// A release server for tests: HTTPS on a free loopback port with certificates made in the test
// (a private CA, a leaf for 127.0.0.1, a leaf for another host name, and a leaf from a CA nobody
// trusts), answering whatever the test set for each path; plus an Ed25519 signing key made in
// the test, signing the way the release tool does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "updates/releases.h"

namespace testsupport {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& public_hex() const { return public_hex_; }
  // Standard Base64 Ed25519 signature over the SHA-256 digest of `data` (as releases are signed).
  std::string sign_digest(const std::string& data) const;
  // The same key signing the bytes themselves: what a careless signer would publish.
  std::string sign_bytes(const std::string& data) const;
  // {"url", "sha256", "sig"} of `data` published at `url`.
  nlohmann::json entry(const std::string& url, const std::string& data) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_hex_;
};

class ReleaseServer {
 public:
  enum class Cert { Trusted, WrongHost, Untrusted };

  explicit ReleaseServer(Cert cert = Cert::Trusted);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The CA that signed the trusted and wrong-host certificates.
  std::filesystem::path ca_bundle() const;

  // What GET `path` answers from now on (paths nobody set answer 404).
  void set(const std::string& path, int status, std::string body,
           const std::string& content_type = "application/octet-stream");
  void set_json(const std::string& path, const nlohmann::json& body) {
    set(path, 200, body.dump(), "application/json");
  }
  void set_app(const nlohmann::json& release) { set_json("/v1/app-version", {{"release", release}}); }
  void set_firmware(const nlohmann::json& release) { set_json("/v1/firmware-version", {{"release", release}}); }
  int hits(const std::string& path) const;
  // GET `path` is held unanswered (after counting the hit) until release(), so a test can act
  // while a download is under way.
  void hold(const std::string& path);
  void release();

 private:
  struct Reply {
    int status;
    std::string body;
    std::string type;
  };
  mutable std::mutex m_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::condition_variable released_;
  std::string held_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread serving_;
  int port_ = 0;
};

// An update module configuration pointed at `server`, trusting its CA and `key`.
updates::Config release_config(const std::filesystem::path& data_dir, const ReleaseServer& server,
                               const SigningKey& key, bool packaged = false, const std::string& version = "1.0.0");

}  // namespace testsupport
