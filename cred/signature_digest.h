// The digest of a request's or certificate's RSA signature, by digest type: MD5, SHA-1 or
// SHA-256, and SHA-1 for any other value.
#pragma once

#include "cred/message_digest.h"

namespace rv::ql::cred
{
inline const char* SignatureDigestName(BYTE digestType)
{
    switch (digestType)
    {
    case utilities::eDigest_MD5:
        return "MD5";
    case utilities::eDigest_SHA256:
        return "SHA256";
    default:
        return "SHA1";
    }
}
} // namespace rv::ql::cred
