/* The floor for pagelinks' TLS start-up: a minimal C program, linked against the TLS
 * library the ordinary way, that initialises it, makes a client context and loads one CA
 * bundle. With "-n" it skips the bundle, which leaves the cost of the process and the
 * library alone. Built by bench/fetch_tls.py; the library's prototypes are declared here
 * so that no development headers are needed. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int OPENSSL_init_ssl(uint64_t opts, const void* settings);
const void* TLS_method(void);
void* SSL_CTX_new(const void* method);
int SSL_CTX_load_verify_locations(void* ctx, const char* file, const char* dir);

int main(int argc, char** argv) {
  int skipBundle = argc > 1 && strcmp(argv[1], "-n") == 0;
  const char* bundle = argc > 1 && !skipBundle ? argv[1] : "/etc/ssl/certs/ca-certificates.crt";
  if (OPENSSL_init_ssl(0, NULL) != 1) return 2;
  void* ctx = SSL_CTX_new(TLS_method());
  if (ctx == NULL) return 3;
  if (!skipBundle && SSL_CTX_load_verify_locations(ctx, bundle, NULL) != 1) {
    fprintf(stderr, "could not load %s\n", bundle);
    return 4;
  }
  return 0;
}
