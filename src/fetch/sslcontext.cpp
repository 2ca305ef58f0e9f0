/*
 * Builds a TLS client context step by step, from the library's method to ciphers, peer
 * verification, the client's own certificate and the CA certificates. A refused step raises an
 * error instead of handing out a half-configured context. The CA search only decides which paths
 * to propose and in what order; a callback does the loading, so the search order can be exercised
 * without a library context. Library calls go through the tables of ssllib, so startTlsLibrary has
 * to run before a context is made.
 */
#include "fetch/sslcontext.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "base/trace.h"
#include "path/os.h"

namespace pagelinks {

namespace {

// Error codes of 1.0.x for a handshake the library could not offer the server's
// protocols for ("unsupported protocol", "tlsv1 alert protocol version").
constexpr unsigned long kErrUnsupportedProtocol = 0x14077410;
constexpr unsigned long kErrAlertProtocolVersion = 0x1407742E;

// LibreSSL reports this fixed version number, whatever its real version.
constexpr uint64_t kLibreSslVersion = 0x20000000;

// stat follows symbolic links, so a link to a certificate counts as a regular file, while a
// dangling link or an unreadable path gives false.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular files matching a pattern, in glob's sorted order.
std::vector<std::string> regularFilesMatching(const std::string& pattern) {
  std::vector<std::string> files;
  // Zeroed so that globfree below has a valid structure to release even when glob fails. No match
  // is also a non-zero result and gives an empty list.
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      std::string path = matches.gl_pathv[i];
      if (isRegularFile(path)) files.push_back(std::move(path));
    }
  }
  ::globfree(&matches);
  return files;
}

// Stops at the first accepted candidate, so the later ones are not offered. An empty list gives
// false.
bool offerAll(const std::vector<std::string>& candidates,
              const std::function<bool(const std::string&)>& offer) {
  for (const std::string& candidate : candidates) {
    if (offer(candidate)) return true;
  }
  return false;
}

bool offerLocation(const std::string& location,
                   const std::function<bool(const std::string&)>& offer) {
  // The name decides how a location is treated, not what is on disk: "/etc/ssl/ca-bundle.pem" is
  // only tried as a file, "/etc/pki/tls/certs" only as a directory.
  if (location.ends_with(".pem") || location.ends_with(".crt")) {
    return isRegularFile(location) && offer(location);
  }
  if (!isDirectory(location)) return false;
  // A directory prepared by c_rehash holds "<hash>.0" links, and the library
  // can then look certificates up in it by subject; without them each file must
  // be loaded.
  if (!regularFilesMatching(joinPath(location, "*.0")).empty() &&
      offer(normalizePathEnd(std::string_view(location), true))) {
    return true;
  }
  // Reached when there are no hashed names or the directory as a whole was refused. In the second
  // case the "*.0" links match this pattern too and are offered again as single files.
  return offerAll(regularFilesMatching(joinPath(location, "*")), offer);
}

// Offers one candidate to the library: true when it loaded.
bool loadCaCandidate(SSL_CTX* context, const std::string& candidate) {
  // The trailing slash is the mark offerLocation puts on a directory. It selects the library's
  // third argument instead of the second, and is taken off again before the call.
  if (candidate.ends_with("/")) {
    std::string dir = normalizePathEnd(std::string_view(candidate), false);
    return sslLib().SSL_CTX_load_verify_locations(context, nullptr, dir.c_str()) == 1;
  }
  return sslLib().SSL_CTX_load_verify_locations(context, candidate.c_str(), nullptr) == 1;
}

// An explicit file or directory replaces the search: when it fails to load, the error is raised
// and the machine's own locations are not tried.
void loadCaCertificates(SSL_CTX* context, SslCVerifyMode verifyMode, std::string_view caDir,
                        std::string_view caFile, CallSite site = {}) {
  PL_FUNC_AT(site);
  if (!caFile.empty() || !caDir.empty()) {
    std::string file(caFile);
    std::string dir(caDir);
    // Null tells the library that an argument is not given; an empty string would be taken as a
    // path.
    if (sslLib().SSL_CTX_load_verify_locations(context, file.empty() ? nullptr : file.c_str(),
                                               dir.empty() ? nullptr : dir.c_str()) != 1) {
      raise(IOError("Failed to load SSL/TLS CA certificate(s)."));
    }
    return;
  }
  bool found = searchCaCertificates(
      verifyMode, kCaLocations,
      [context](const std::string& candidate) { return loadCaCandidate(context, candidate); });
  if (!found) raise(IOError("No SSL/TLS CA certificates found."));
}

}  // namespace

bool searchCaCertificates(SslCVerifyMode verifyMode, std::span<const std::string_view> locations,
                          const std::function<bool(const std::string&)>& offer, CallSite site) {
  PL_FUNC_AT(site);
  // A variable that is set settles the search. If its file or directory yields nothing, the result
  // is false, without falling back to the other variable or to the locations.
  if (verifyMode == SslCVerifyMode::verifyPeerEnv) {
    if (const char* file = std::getenv("SSL_CERT_FILE")) return offer(file);
    if (const char* dir = std::getenv("SSL_CERT_DIR")) {
      return offerAll(regularFilesMatching(joinPath(dir, "*")), offer);
    }
  }
  for (std::string_view location : locations) {
    if (offerLocation(std::string(location), offer)) return true;
  }
  return false;
}

// A given message is used alone, without looking at the error queue. The queue is read only for an
// empty message, and a code of 0 there means it holds nothing.
void raiseSSLError(std::string_view message, CallSite site) {
  if (!message.empty()) raise(SslError(std::string(message)), site.file, site.line);
  unsigned long code = sslLib().ERR_peek_last_error();
  if (code == 0) raise(SslError("No error reported."), site.file, site.line);
  // With a null buffer the library returns its own static one, which a later call overwrites, so
  // the text is copied at once.
  std::string text = sslLib().ERR_error_string(code, nullptr);
  if (code == kErrUnsupportedProtocol || code == kErrAlertProtocolVersion) {
    raise(SslError("Please upgrade your OpenSSL library, it does not support "
                   "the necessary protocols. "
                   "OpenSSL error is: " +
                   text),
          site.file, site.line);
  }
  raise(SslError(std::move(text)), site.file, site.line);
}

void loadCertificates(SSL_CTX* context, std::string_view certFile, std::string_view keyFile,
                      CallSite site) {
  PL_FUNC_AT(site);
  std::string cert(certFile);
  std::string key(keyFile);
  // Checked before the library is involved, so that the error can name the path.
  if (!cert.empty() && !isRegularFile(cert)) {
    raise(IOError("Certificate file could not be found: " + cert));
  }
  if (!key.empty() && !isRegularFile(key)) {
    raise(IOError("Key file could not be found: " + key));
  }
  const SslFunctions& lib = sslLib();
  // The certificate goes in before the key because SSL_CTX_check_private_key compares the key with
  // the certificate already in the context.
  if (!cert.empty() && lib.SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1) {
    raiseSSLError();
  }
  if (!key.empty()) {
    if (lib.SSL_CTX_use_PrivateKey_file(context, key.c_str(), kSslFiletypePem) != 1) {
      raiseSSLError();
    }
    if (lib.SSL_CTX_check_private_key(context) != 1) {
      raiseSSLError("Verification of private key file failed.");
    }
  }
}

SslContextPtr newContext(SslProtVersion /*protVersion*/, SslCVerifyMode verifyMode,
                         std::string_view certFile, std::string_view keyFile,
                         std::string_view cipherList, std::string_view caDir,
                         std::string_view caFile, std::string_view ciphersuites, CallSite site) {
  PL_FUNC_AT(site);
  const SslFunctions& lib = sslLib();
  SslOptionalFunctions& opt = sslOptional();
  // TLS_method exists since 1.1.0; older libraries offer the same negotiating method as
  // SSLv23_method.
  auto method = opt.TLS_method.find();
  if (method == nullptr) method = opt.SSLv23_method.find();
  if (method == nullptr) raise(LibraryError("Could not load TLS_method nor SSLv23_method"));
  const SSL_METHOD* tlsMethod = method();
  if (tlsMethod == nullptr) raise(SslError("Failed to create TLS context"));
  SSL_CTX* context = lib.SSL_CTX_new(tlsMethod);
  if (context == nullptr) raise(SslError("Failed to create TLS context"));
  // Library contexts live as long as the process, also those whose set-up
  // failed below; keeping them here tells leak checkers so.
  static auto* liveContexts = new std::vector<SSL_CTX*>();
  // Recorded before the first step that can raise, so a context whose set-up fails is in the list
  // as well.
  liveContexts->push_back(context);

  if (lib.SSL_CTX_set_cipher_list(context, std::string(cipherList).c_str()) != 1) {
    raiseSSLError();
  }
  uint64_t version = sslVersionNumber();
  // TLS 1.3 suites have their own setting since 1.1.1.
  if (version > 0x10100FFF && version != kLibreSslVersion) {
    auto setSuites = opt.SSL_CTX_set_ciphersuites.require();
    if (setSuites(context, std::string(ciphersuites).c_str()) != 1) raiseSSLError();
  }
  // Before 1.1.0 elliptic curves for ECDHE had to be switched on by hand.
  if (version <= 0x100FFFFF || version == kLibreSslVersion) {
    if (lib.SSL_CTX_ctrl(context, kSslCtrlSetEcdhAuto, 1, nullptr) != 1) raiseSSLError();
  }
  // Both verifying modes become the same library flag; they differ only in the CA search. The null
  // callback leaves the library's own verdict in force.
  lib.SSL_CTX_set_verify(
      context, verifyMode == SslCVerifyMode::verifyNone ? kSslVerifyNone : kSslVerifyPeer, nullptr);
  // Blocking reads then retry by themselves after renegotiation or session
  // tickets.
  lib.SSL_CTX_ctrl(context, kSslCtrlMode, kSslModeAutoRetry, nullptr);
  loadCertificates(context, certFile, keyFile);
  // Without verification no CA certificates are needed, so a machine that has none can still make
  // a context.
  if (verifyMode != SslCVerifyMode::verifyNone) {
    loadCaCertificates(context, verifyMode, caDir, caFile);
  }
  auto result = std::make_shared<SslContext>();
  result->context = context;
  result->referencedData.reserve(64);
  return result;
}

SslContextPtr getDefaultSSL(CallSite site) {
  PL_FUNC_AT(site);
  // One context per thread; this program has one thread.
  thread_local SslContextPtr defaultContext;
  // When newContext raises, the pointer stays empty and the next call tries again. The default
  // arguments mean verifyPeer, so SSL_CERT_FILE and SSL_CERT_DIR are not consulted here.
  if (!defaultContext) {
    defaultContext = newContext();
  }
  return defaultContext;
}

}  // namespace pagelinks
