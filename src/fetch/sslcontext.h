// The TLS client context: cipher settings, peer verification and the trusted CA
// certificates found on the machine; and the translation of the library's error
// queue into our errors.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/trace.h"
#include "fetch/ssllib.h"

namespace pagelinks {

enum class SslCVerifyMode : uint8_t {
  verifyNone = 0,
  verifyPeer = 1,
  // As verifyPeer, and the CA search honours SSL_CERT_FILE and SSL_CERT_DIR.
  verifyPeerEnv = 2,
};

// Accepted for the callers' sake; the context always uses the library's general
// TLS method, which negotiates the best version both sides support.
enum class SslProtVersion : uint8_t { protSSLv2, protSSLv3, protTLSv1, protSSLv23 };

inline constexpr std::string_view kDefaultCipherList =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_"
    "SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-"
    "AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-"
    "CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
inline constexpr std::string_view kDefaultTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_"
    "SHA256";

// Where Linux distributions, Android and Termux keep their trusted CA
// certificates, searched in this order.
inline constexpr std::array<std::string_view, 7> kCaLocations = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/certs",
    "/data/data/com.termux/files/usr/etc/tls/cert.pem",
    "/system/etc/security/cacerts",
};

// The TLS context, shared by the HTTP client and every socket wrapped with it.
// The library context inside is never released: it lives as long as the
// process.
struct SslContext {
  SSL_CTX* context = nullptr;
  // Room for callers' own data; this program uses neither.
  std::unordered_set<int> referencedData;
  std::shared_ptr<void> extraData;
};

using SslContextPtr = std::shared_ptr<SslContext>;

// Makes a client context. With no CA file or directory, the machine's CA
// certificates are searched (see searchCaCertificates); IOError "No SSL/TLS CA
// certificates found." when none loads.
SslContextPtr newContext(SslProtVersion protVersion = SslProtVersion::protSSLv23,
                         SslCVerifyMode verifyMode = SslCVerifyMode::verifyPeer,
                         std::string_view certFile = {}, std::string_view keyFile = {},
                         std::string_view cipherList = kDefaultCipherList,
                         std::string_view caDir = {}, std::string_view caFile = {},
                         std::string_view ciphersuites = kDefaultTls13Suites, CallSite site = {});

// Loads the client's own certificate chain and key, when given.
void loadCertificates(SSL_CTX* context, std::string_view certFile, std::string_view keyFile,
                      CallSite site = {});

// Offers CA candidates to `offer`, in order, until it accepts one; true when
// one was accepted. A candidate ending in "/" is a directory, any other a file.
//
// With verifyPeerEnv, SSL_CERT_FILE alone, else the regular files in
// SSL_CERT_DIR (sorted), when one of them is set. Otherwise the locations in
// order: a location ending in ".pem" or ".crt" when it is a regular file; a
// directory as a whole (hashed "*.0" names present), then each regular file in
// it, sorted.
bool searchCaCertificates(SslCVerifyMode verifyMode, std::span<const std::string_view> locations,
                          const std::function<bool(const std::string&)>& offer, CallSite site = {});

// Raises SslError: the message when one is given, else the text of the
// library's last queued error (left queued).
[[noreturn]] void raiseSSLError(std::string_view message = {}, CallSite site = {});

// The process's TLS context with the program's fixed settings, made on first
// use.
SslContextPtr getDefaultSSL(CallSite site = {});

}  // namespace pagelinks
