// The BIO under every TLS connection: a connected socket that the BIO reads and writes but
// never closes. Sends carry MSG_NOSIGNAL, so that a peer that has gone away is an error
// (EPIPE) and never a SIGPIPE in the host's process; the toolkit's own socket BIO writes with
// write(2) and would need the host's signal disposition changed.
#pragma once

#include <openssl/bio.h>

namespace rsabsafe_lib::sslc_lib
{
// A new BIO on the socket (one reference, freed with BIO_free); the socket stays open when
// it goes. NULL when it cannot be made or the socket handle is negative.
BIO* NewSocketBIO(int socket);
} // namespace rsabsafe_lib::sslc_lib
