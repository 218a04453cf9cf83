// Message digests selected by the one-byte digest type shared by the credential, the
// certificate and the connection packet.
#pragma once

#include "qlmod/memory.h"

namespace rv::ql::utilities
{
enum DigestAlgorithmType : BYTE
{
    eDigest_MD5 = 1,
    eDigest_SHA1 = 2,
    eDigest_SHA256 = 3,
};

class CMessageDigest
{
public:
    CMessageDigest() = delete;

    // 16, 20 or 32; 0 for any other type.
    static DWORD GetDigestLength(DigestAlgorithmType type);

    // The digest of all bytes of data as a new memory object in *out (released first;
    // set only on success).
    static bool GetDigest(DigestAlgorithmType type, zbLib::IMemory* data, zbLib::IMemory** out);
};
} // namespace rv::ql::utilities
