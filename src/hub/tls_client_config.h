// The TLS client configuration of the hub link (trusted_root_store, hub_socket.h), opened up for
// the few other TLS clients of the program that check servers the same way. Holds Asio's SSL
// context: include it only in the .cpp files that make TLS connections.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace kestrovan::hub {

class TlsClientConfig {
 public:
  TlsClientConfig() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
};

}  // namespace kestrovan::hub
