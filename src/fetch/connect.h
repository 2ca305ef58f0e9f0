// Connections: resolving and dialling a host, turning a connected socket into a TLS
// connection (server name, handshake, the certificate name check), and closing.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/trace.h"
#include "fetch/socket.h"
#include "fetch/socketio.h"

namespace pagelinks {

struct SslContext;

// Frees with the resolver the list came from (see NetCalls).
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept;
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves host and port. OSError with the system's text and "Additional info: " and the
// resolver's text when resolution fails; ValueError "host contains a NUL byte", before
// any lookup, for a host that has one.
AddrInfoList getAddrInfo(std::string_view host, uint16_t port, int family, int sockType,
                         Protocol protocol, CallSite site = {});

// Resolves host and connects to the first address that accepts. At most one socket is made
// per address family; every socket but the connected one is closed. OSError for the last
// failed connect; IOError "Couldn't resolve address: " + host when nothing was tried.
SocketPtr dial(std::string_view host, uint16_t port, Protocol protocol = Protocol::tcp,
               bool buffered = true, CallSite site = {});

// Makes the socket a TLS socket over the context, before any handshake.
void wrapSocket(const std::shared_ptr<SslContext>& context, Socket& socket, CallSite site = {});

// Turns a connected socket into a TLS connection. As a client: the server name (for a host
// name, not for an IP address), the handshake, then checkCertName when a host is given.
void wrapConnectedSocket(const std::shared_ptr<SslContext>& context, Socket& socket,
                         SslHandshakeType handshake, std::string_view hostname = {},
                         CallSite site = {});

// Checks the peer's certificate against the host: X509_check_host for a host name,
// X509_check_ip_asc for an IP address. SslError "SSL Certificate check failed." when it
// does not match, "No SSL certificate found." when the peer sent none.
void checkCertName(Socket& socket, std::string_view hostname, CallSite site = {});

// Shuts TLS down (when wrapped) and closes the descriptor; the descriptor becomes -1 even
// when the shutdown fails, and that failure is reported afterwards.
void close(Socket& socket, SocketFlags flags = kSafeDisconnect, CallSite site = {});

}  // namespace pagelinks
