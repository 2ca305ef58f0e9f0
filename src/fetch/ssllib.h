// The TLS library, opened at run time.
//
// pagelinks is never linked against OpenSSL: libcrypto and libssl are opened by name
// with dlopen when the process starts, so one binary runs against whichever of the
// library's ABI versions the machine has. This module is the only place that knows how:
// it declares the few handle types and constants the program uses, looks the functions
// up, and owns the RAII holders for the library's handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace.h"

// The library's handles, only ever used through pointers. The tags are the library's own,
// so other modules can name a handle without this header.
struct ssl_ctx_st;
struct ssl_st;
struct ssl_method_st;
struct x509_st;

namespace pagelinks {

using SSL_CTX = ::ssl_ctx_st;
using SSL = ::ssl_st;
using SSL_METHOD = ::ssl_method_st;
using X509 = ::x509_st;

// The library's constants that the program passes or compares (their values are part of
// the library's ABI and have never changed).
inline constexpr int kSslErrorNone = 0;
inline constexpr int kSslErrorSsl = 1;
inline constexpr int kSslErrorWantRead = 2;
inline constexpr int kSslErrorWantWrite = 3;
inline constexpr int kSslErrorWantX509Lookup = 4;
inline constexpr int kSslErrorSyscall = 5;
inline constexpr int kSslErrorZeroReturn = 6;
inline constexpr int kSslErrorWantConnect = 7;
inline constexpr int kSslErrorWantAccept = 8;

inline constexpr int kSslVerifyNone = 0;
inline constexpr int kSslVerifyPeer = 1;
inline constexpr int kSslFiletypePem = 1;

inline constexpr int kSslCtrlMode = 33;
inline constexpr long kSslModeAutoRetry = 4;
inline constexpr int kSslCtrlSetTlsextHostname = 55;
inline constexpr long kTlsextNametypeHostName = 0;
inline constexpr int kSslCtrlSetEcdhAuto = 94;
// Since 3.0: a peer's end of stream without close_notify reads as a clean close.
inline constexpr uint64_t kSslOpIgnoreUnexpectedEof = uint64_t{1} << 7;
// The first library version with kSslOpIgnoreUnexpectedEof.
inline constexpr uint64_t kSslVersion3 = 0x30000000;

// X509_check_host without flags: the library's default name rules, under which the
// subject's common name is a fallback for certificates without DNS names.
inline constexpr unsigned kX509CheckFlagsNone = 0;

// While a handshake is running, SSL_state reports one of these bits.
inline constexpr int kSslStateInInitMask = 0x3000;

// The library file names tried, each written as one pattern (see expandLibraryPattern).
inline constexpr std::string_view kLibcryptoPattern =
    "libcrypto.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|.39|"
    ".38|.10|)";
inline constexpr std::string_view kLibsslPattern =
    "libssl.so(.3|.1.1|.1.0.2|.1.0.1|.1.0.0|.0.9.9|.0.9.8|.48|.47|.46|.45|.44|.43|.41|.39|.38|"
    ".10|)";

// The names a pattern stands for, in the order they are tried: the text before the first
// "(", then each "|"-separated alternative up to the matching ")" in turn, then every
// expansion of the text after it. A pattern without parentheses is its own only name.
std::vector<std::string> expandLibraryPattern(std::string_view pattern);

// The functions every run needs; start-up fails when one is missing.
struct SslFunctions {
  unsigned long (*ERR_peek_last_error)();
  char* (*ERR_error_string)(unsigned long, char*);
  SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*);
  int (*SSL_CTX_set_cipher_list)(SSL_CTX*, const char*);
  long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
  void (*SSL_CTX_set_verify)(SSL_CTX*, int, int (*)(int, void*));
  int (*SSL_CTX_use_certificate_chain_file)(SSL_CTX*, const char*);
  int (*SSL_CTX_use_PrivateKey_file)(SSL_CTX*, const char*, int);
  int (*SSL_CTX_check_private_key)(const SSL_CTX*);
  int (*SSL_CTX_load_verify_locations)(SSL_CTX*, const char*, const char*);
  void (*ERR_clear_error)();
  int (*SSL_shutdown)(SSL*);
  int (*SSL_get_error)(const SSL*, int);
  void (*SSL_free)(SSL*);
  SSL* (*SSL_new)(SSL_CTX*);
  int (*SSL_set_fd)(SSL*, int);
  long (*SSL_ctrl)(SSL*, int, long, void*);
  int (*SSL_connect)(SSL*);
  int (*X509_check_host)(X509*, const char*, size_t, unsigned int, char**);
  void (*X509_free)(X509*);
  int (*SSL_accept)(SSL*);
  int (*SSL_write)(SSL*, const void*, int);
  int (*SSL_pending)(const SSL*);
  int (*SSL_read)(SSL*, void*, int);
  // Absent in some versions; looked up at start-up, null when missing.
  int (*SSL_in_init)(const SSL*);
  int (*SSL_state)(const SSL*);
};

// Opens libcrypto and libssl and looks up the required functions. On failure writes
// "could not load: <pattern>" and a hint, or "could not import: <name>", to standard
// error and ends the process with status 1. Then initialises the library. Called once,
// at start-up, before anything else uses TLS.
void startTlsLibrary(CallSite site = {});

// The required functions. Only valid after startTlsLibrary.
const SslFunctions& sslLib() noexcept;

// Which library a function that may be absent belongs to.
enum class SslLibrary { crypto, ssl };

// A function that some versions of the library lack. It is looked up once, on first use,
// in the library and then in the program itself, and the answer is remembered.
template <class Fn>
class OptionalSslFunction {
 public:
  constexpr OptionalSslFunction(SslLibrary library, const char* name)
      : library_(library), name_(name) {}

  // The function, or null when the library lacks it.
  Fn find();
  // The function; LibraryError "could not find symbol: <name>" when it is absent, raised
  // at the call.
  Fn require(CallSite site = {});
  const char* name() const noexcept { return name_; }

 private:
  SslLibrary library_;
  const char* name_;
  bool looked_ = false;
  Fn fn_ = nullptr;
};

// The address of a function that may be absent, or null. Used by OptionalSslFunction.
void* findOptionalSslSymbol(SslLibrary library, const char* name);
[[noreturn]] void raiseMissingSymbol(const char* name, CallSite site = {});

template <class Fn>
Fn OptionalSslFunction<Fn>::find() {
  if (!looked_) {
    fn_ = reinterpret_cast<Fn>(findOptionalSslSymbol(library_, name_));
    looked_ = true;
  }
  return fn_;
}

template <class Fn>
Fn OptionalSslFunction<Fn>::require(CallSite site) {
  Fn fn = find();
  if (fn == nullptr) raiseMissingSymbol(name_, site);
  return fn;
}

struct SslOptionalFunctions {
  OptionalSslFunction<int (*)(uint64_t, const void*)> OPENSSL_init_ssl{SslLibrary::ssl,
                                                                       "OPENSSL_init_ssl"};
  OptionalSslFunction<int (*)()> SSL_library_init{SslLibrary::ssl, "SSL_library_init"};
  OptionalSslFunction<void (*)()> SSL_load_error_strings{SslLibrary::ssl, "SSL_load_error_strings"};
  OptionalSslFunction<void (*)()> OPENSSL_add_all_algorithms_conf{
      SslLibrary::ssl, "OPENSSL_add_all_algorithms_conf"};
  OptionalSslFunction<const SSL_METHOD* (*)()> TLS_method{SslLibrary::ssl, "TLS_method"};
  OptionalSslFunction<const SSL_METHOD* (*)()> SSLv23_method{SslLibrary::ssl, "SSLv23_method"};
  OptionalSslFunction<int (*)(SSL_CTX*, const char*)> SSL_CTX_set_ciphersuites{
      SslLibrary::ssl, "SSL_CTX_set_ciphersuites"};
  OptionalSslFunction<X509* (*)(const SSL*)> SSL_get_peer_certificate{SslLibrary::ssl,
                                                                      "SSL_get_peer_certificate"};
  OptionalSslFunction<X509* (*)(const SSL*)> SSL_get1_peer_certificate{SslLibrary::ssl,
                                                                       "SSL_get1_peer_certificate"};
  OptionalSslFunction<void (*)()> ERR_load_BIO_strings{SslLibrary::crypto, "ERR_load_BIO_strings"};
  OptionalSslFunction<unsigned long (*)()> OpenSSL_version_num{SslLibrary::crypto,
                                                               "OpenSSL_version_num"};
  OptionalSslFunction<unsigned long (*)()> SSLeay{SslLibrary::crypto, "SSLeay"};
  // Present since 1.0.2; checks a certificate against an IP address in text form.
  OptionalSslFunction<int (*)(X509*, const char*, unsigned int)> X509_check_ip_asc{
      SslLibrary::crypto, "X509_check_ip_asc"};
  // Options of one connection; 64 bits wide since 3.0, the only versions they are used with.
  OptionalSslFunction<uint64_t (*)(SSL*, uint64_t)> SSL_set_options{SslLibrary::ssl,
                                                                    "SSL_set_options"};
  OptionalSslFunction<uint64_t (*)(SSL*, uint64_t)> SSL_clear_options{SslLibrary::ssl,
                                                                      "SSL_clear_options"};
};

// The functions that may be absent. Usable after startTlsLibrary.
SslOptionalFunctions& sslOptional() noexcept;

// The library's version number (OpenSSL_version_num, else SSLeay, else 0).
uint64_t sslVersionNumber();

// Owners of the library's handles: they free them with the looked-up functions.
struct SslFree {
  void operator()(SSL* ssl) const noexcept { sslLib().SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { sslLib().X509_free(cert); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;
using X509Handle = std::unique_ptr<X509, X509Free>;

}  // namespace pagelinks
