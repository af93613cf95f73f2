// Bounds on the server's client connections: how many at once, how slowly
// a request may arrive, how large it may be (see pappl13/client-connections.cpp).
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

struct ConnectionLimits {
  int max_connections = 100;
  // A request that brings less than a kilobyte in this many seconds of
  // waiting for it is cut.
  int request_timeout = 60;
  long long max_upload = 256LL * 1024 * 1024;  // bytes of one request's body
};

// Reads the server options max-connections, request-timeout and
// max-upload-size; false with *error set when one is not a valid value.
bool ReadConnectionLimits(int num_options, cups_option_t *options, ConnectionLimits *limits,
                          std::string *error);

// Listens on both loopback families, 127.0.0.1 and [::1], on the
// system's port (the first free one from 8000 when it has none); false,
// with *error naming the port, when another program holds it on either.
// A machine without IPv6 gets 127.0.0.1 alone.
bool ListenOnLoopback(pappl_system_t *system, std::string *error);

// From now on the system's client connections are held to the limits.
void LimitConnections(pappl_system_t *system, const ConnectionLimits &limits);

// For the operation callback: a request whose body is declared larger than
// the upload limit is refused, before anything of its document is read.
bool RefuseOversizedRequest(pappl_client_t *client);

}  // namespace druvapp
