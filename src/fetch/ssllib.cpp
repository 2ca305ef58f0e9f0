/*
 * Opens libcrypto and libssl with dlopen and fills a table of function pointers that the rest of
 * the program calls through. Required functions are looked up together at start-up, and a missing
 * one ends the process; optional ones are looked up on first use and may be null. The tables and
 * the two library handles are shared by the whole process. startTlsLibrary fills them, so it has
 * to come before any call through sslLib.
 */
#include "fetch/ssllib.h"

#include <dlfcn.h>
#include <unistd.h>

#include "base/error.h"
#include "base/trace.h"

namespace pagelinks {

namespace {

// The pointers are null until loadLibraries has run.
SslFunctions functions{};
SslOptionalFunctions optionalFunctions{};
// The handles stay open for the life of the process, because the looked-up pointers are valid only
// while their library is loaded.
void* cryptoHandle = nullptr;
void* sslHandle = nullptr;

// Start-up failures are reported without a traceback: nothing of ours has run yet, and
// what the user needs is the name of the missing library or function.
[[noreturn]] void exitAtStartup(const std::string& text) {
  showErrorMessage(text);
  // _exit skips static destructors and atexit handlers.
  _exit(1);
}

// The first name that opens wins: libssl.so.3 is tried before libssl.so.1.1, and the empty last
// alternative gives plain libssl.so. RTLD_NOW resolves the symbols while opening, so a library
// with unresolved ones fails here and the next name gets its turn.
void* openLibrary(std::string_view pattern) {
  for (const std::string& name : expandLibraryPattern(pattern)) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
  }
  exitAtStartup("could not load: " + std::string(pattern) +
                "\n(run with the environment variable LD_DEBUG=libs to see every file the "
                "loader tried)\n");
}

template <class Fn>
void importRequired(void* library, Fn& slot, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) exitAtStartup("could not import: " + std::string(name) + "\n");
  slot = reinterpret_cast<Fn>(symbol);
}

// A missing function leaves null in the slot, so callers have to test it before the call.
template <class Fn>
void importOptional(void* library, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
}

void loadLibraries() {
  SslFunctions& f = functions;
  cryptoHandle = openLibrary(kLibcryptoPattern);
  importRequired(cryptoHandle, f.ERR_peek_last_error, "ERR_peek_last_error");
  importRequired(cryptoHandle, f.ERR_error_string, "ERR_error_string");
  sslHandle = openLibrary(kLibsslPattern);
  importRequired(sslHandle, f.SSL_CTX_new, "SSL_CTX_new");
  importRequired(sslHandle, f.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  importRequired(sslHandle, f.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  importRequired(sslHandle, f.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  importRequired(sslHandle, f.SSL_CTX_use_certificate_chain_file,
                 "SSL_CTX_use_certificate_chain_file");
  importRequired(sslHandle, f.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  importRequired(sslHandle, f.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  importRequired(sslHandle, f.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  importRequired(cryptoHandle, f.ERR_clear_error, "ERR_clear_error");
  importRequired(sslHandle, f.SSL_shutdown, "SSL_shutdown");
  importRequired(sslHandle, f.SSL_get_error, "SSL_get_error");
  importRequired(sslHandle, f.SSL_free, "SSL_free");
  importRequired(sslHandle, f.SSL_new, "SSL_new");
  importRequired(sslHandle, f.SSL_set_fd, "SSL_set_fd");
  importRequired(sslHandle, f.SSL_ctrl, "SSL_ctrl");
  importRequired(sslHandle, f.SSL_connect, "SSL_connect");
  // libssl depends on libcrypto, so a lookup in libssl finds libcrypto's X509 functions.
  importRequired(sslHandle, f.X509_check_host, "X509_check_host");
  importRequired(sslHandle, f.X509_free, "X509_free");
  importRequired(sslHandle, f.SSL_accept, "SSL_accept");
  importRequired(sslHandle, f.SSL_write, "SSL_write");
  importRequired(sslHandle, f.SSL_pending, "SSL_pending");
  importRequired(sslHandle, f.SSL_read, "SSL_read");
  importOptional(sslHandle, f.SSL_in_init, "SSL_in_init");
  importOptional(sslHandle, f.SSL_state, "SSL_state");
}

void initialiseLibrary(CallSite site = {}) {
  PL_FUNC_AT(site);
  SslOptionalFunctions& o = optionalFunctions;
  int result;
  // OPENSSL_init_ssl came with 1.1.0 and replaced SSL_library_init. Both return 1 on success. A
  // library with neither ends in the LibraryError of require.
  if (auto init = o.OPENSSL_init_ssl.find()) {
    result = init(0, nullptr);
  } else {
    result = o.SSL_library_init.require()();
  }
  PL_ASSERT(result == 1);
  // Before 1.1.0 the error texts and algorithm tables had to be loaded by hand.
  if (auto load = o.SSL_load_error_strings.find()) load();
  if (auto load = o.ERR_load_BIO_strings.find()) load();
  if (auto load = o.OPENSSL_add_all_algorithms_conf.find()) load();
}

}  // namespace

// Recursion expands the text after the first group: "a(1|2)b(3|)" gives a1b3, a1b, a2b3, a2b.
// Groups do not nest, since the first ")" closes, and a "(" without a ")" is kept as plain text.
std::vector<std::string> expandLibraryPattern(std::string_view pattern) {
  size_t open = pattern.find('(');
  if (open == std::string_view::npos) return {std::string(pattern)};
  size_t close = pattern.find(')', open);
  if (close == std::string_view::npos) return {std::string(pattern)};
  std::string_view prefix = pattern.substr(0, open);
  std::string_view alternatives = pattern.substr(open + 1, close - open - 1);
  // For an empty rest this is a list with one empty string, not an empty list, so the loop below
  // still yields one name per alternative.
  std::vector<std::string> suffixes = expandLibraryPattern(pattern.substr(close + 1));
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    // In ".3|" the bar is at 2, so start becomes 3, the length of the text. substr accepts that
    // position and returns the empty last alternative.
    size_t bar = alternatives.find('|', start);
    std::string_view alternative = alternatives.substr(
        start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    for (const std::string& suffix : suffixes) {
      std::string name(prefix);
      name.append(alternative);
      name.append(suffix);
      names.push_back(std::move(name));
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return names;
}

void startTlsLibrary(CallSite site) {
  PL_FUNC_AT(site);
  static bool started = false;
  if (started) return;
  started = true;
  // The libraries come first, since initialiseLibrary finds its functions through the handles set
  // here.
  loadLibraries();
  initialiseLibrary();
}

const SslFunctions& sslLib() noexcept { return functions; }

// Not const, because find stores its answer in the entry.
SslOptionalFunctions& sslOptional() noexcept { return optionalFunctions; }

void* findOptionalSslSymbol(SslLibrary library, const char* name) {
  // Start-up has opened both libraries: by the same patterns, the first name that opens
  // is the library opened then.
  void* handle = library == SslLibrary::ssl ? sslHandle : cryptoHandle;
  // The second lookup covers a handle that is still null and functions the program itself already
  // provides. OptionalSslFunction remembers even a null answer, so asking before start-up could
  // hide a function for good.
  void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  if (symbol == nullptr) symbol = dlsym(RTLD_DEFAULT, name);
  return symbol;
}

void raiseMissingSymbol(const char* name, CallSite site) {
  raise(LibraryError("could not find symbol: " + std::string(name)), site.file, site.line);
}

uint64_t sslVersionNumber() {
  if (auto version = optionalFunctions.OpenSSL_version_num.find()) return version();
  if (auto version = optionalFunctions.SSLeay.find()) return version();
  // newContext treats 0 as an old library: it switches the curves on and leaves the TLS 1.3 suites
  // alone.
  return 0;
}

}  // namespace pagelinks
