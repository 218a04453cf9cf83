// Holders of the certificate toolkit's objects (OpenSSL's X.509 layer): the context, in
// which certificates and requests are made and random bytes drawn, certificates,
// extension lists, BER lists, names and PKCS #10 requests.
#pragma once

#include "cred/wrapper.h"
#include "platform/win/win_types.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace rsabsafe_lib::cert_lib
{
namespace detail
{
void FreeContext(OSSL_LIB_CTX* context);
void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions);
void FreeList(STACK_OF(ASN1_TYPE) * list);
} // namespace detail

// The context: the component's library context with its providers and random source.
// The holder refers to the process-wide context, which lives until the module unloads.
class CCertCContext : public CWrapper<OSSL_LIB_CTX, detail::FreeContext>
{
public:
    bool Initialize();
    // Checks that the context's random source is there (C_GetRandomObject).
    bool HasRandomObject() const;
    // Fills size bytes from the context's private random source.
    bool GenerateRandomBytes(BYTE* buffer, size_t size) const;
};

class CCert : public CWrapper<X509, X509_free>
{
public:
    bool Initialize(const CCertCContext* context);
};

// The kinds of extension lists.
enum ExtensionsType : int
{
    eExtensions_Certificate = 1,
};

class CExtensionsObject : public CWrapper<STACK_OF(X509_EXTENSION), detail::FreeExtensions>
{
public:
    bool Initialize(const CCertCContext* context, int type);
};

// A decoded BER SEQUENCE or SET of items. Freeing it wipes the bytes of every string item,
// since lists carry decoded private keys.
class CListObject : public CWrapper<STACK_OF(ASN1_TYPE), detail::FreeList>
{
public:
    bool Initialize();
    // Decodes exactly size bytes of one SEQUENCE or SET; *tag tells which (16 or 17).
    bool BERDecodeList(const BYTE* data, size_t size, int* tag);
    int Count() const;
    // Entry index, NULL when out of range.
    ASN1_TYPE* Entry(int index) const;
};

class CNameObject : public CWrapper<X509_NAME, X509_NAME_free>
{
public:
    bool Initialize();
};

class CPKCS10 : public CWrapper<X509_REQ, X509_REQ_free>
{
public:
    bool Initialize(const CCertCContext* context);
};
} // namespace rsabsafe_lib::cert_lib
