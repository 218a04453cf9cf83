/*
 * Creates, decodes and frees OpenSSL objects on behalf of typed holders. Each Initialize first
 * empties its holder, then attaches a new object and traces the toolkit error if there is none.
 * Certificates and requests are made in the library context of a CCertCContext, which must
 * therefore be initialised before them. BERDecodeList fills a list holder from encoded bytes, and
 * Count and Entry read it.
 */
#include "cred/cert_lib.h"

#include "core/trace.h"
#include "cred/toolkit_library.h"

#include <openssl/rand.h>

#include <climits>

namespace rsabsafe_lib::cert_lib
{
namespace detail
{
void FreeContext(OSSL_LIB_CTX*)
{
    // The process-wide context is freed at unload, not by its holders.
}

void FreeExtensions(STACK_OF(X509_EXTENSION) * extensions)
{
    // Frees the extensions along with the stack, so an extension pushed onto the list must have no
    // other owner.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

void FreeList(STACK_OF(ASN1_TYPE) * list)
{
    for (int i = 0; i < sk_ASN1_TYPE_num(list); ++i)
    {
        ASN1_TYPE* item = sk_ASN1_TYPE_value(list, i);
        // For BOOLEAN, NULL and OBJECT the union does not hold an ASN1_STRING, so reading it as
        // one would follow a wrong pointer. The other types do, including nested sequences, whose
        // encoded bytes are wiped as a whole.
        if (item != nullptr && item->type != V_ASN1_BOOLEAN && item->type != V_ASN1_NULL &&
            item->type != V_ASN1_OBJECT && item->value.asn1_string != nullptr)
        {
            ASN1_STRING* text = item->value.asn1_string;
            OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(text)),
                            static_cast<size_t>(ASN1_STRING_length(text)));
        }
    }
    // Has to follow the wiping loop, because the bytes are out of reach once freed.
    sk_ASN1_TYPE_pop_free(list, ASN1_TYPE_free);
}
} // namespace detail

bool CCertCContext::Initialize()
{
    Destroy();
    if (WrapperIsValid())
        return false;
    // Attaches the shared context and creates nothing; since the free function does nothing,
    // Destroy merely drops the reference.
    Attach(ToolkitLibraryContext());
    if (!WrapperIsValid())
    {
        TraceError(L"C_InitializeCertC context== %ld", TakeToolkitError());
        return false;
    }
    return true;
}

bool CCertCContext::HasRandomObject() const
{
    return WrapperIsValid() && RAND_get0_private(WrapperGetHandle()) != nullptr;
}

bool CCertCContext::GenerateRandomBytes(BYTE* buffer, size_t size) const
{
    // RAND_priv_bytes_ex can return 0 or a negative value on failure, so only 1 counts as success.
    return WrapperIsValid() && buffer != nullptr &&
           RAND_priv_bytes_ex(WrapperGetHandle(), buffer, size, 0) == 1;
}

namespace
{
// The context checks shared by the holders made in a context; traced here.
bool ContextUsable(const CCertCContext* context)
{
    if (context == nullptr)
    {
        TraceError(L"Cert context is NULL");
        return false;
    }
    if (!context->WrapperIsValid())
    {
        TraceError(L"Cert context is invalid");
        return false;
    }
    return true;
}
} // namespace

bool CCert::Initialize(const CCertCContext* context)
{
    // Emptying the holder comes before the context check, so a failed call does not leave an
    // earlier certificate in place.
    Destroy();
    if (WrapperIsValid())
        return false;
    if (!ContextUsable(context))
        return false;
    Attach(X509_new_ex(context->WrapperGetHandle(), nullptr));
    if (!WrapperIsValid())
    {
        TraceError(L"C_CreateCertObject certificate == %ld", TakeToolkitError());
        return false;
    }
    return true;
}

bool CExtensionsObject::Initialize(const CCertCContext* context, int type)
{
    Destroy();
    if (WrapperIsValid())
        return false;
    if (!ContextUsable(context))
        return false;
    // Any other type leaves the holder empty and ends in the failure below. The context is merely
    // checked, as the stack itself is not tied to it.
    if (type == eExtensions_Certificate)
        Attach(sk_X509_EXTENSION_new_null());
    if (!WrapperIsValid())
    {
        TraceError(L"C_CreateExtensionsObject == %ld", TakeToolkitError());
        return false;
    }
    return true;
}

bool CListObject::Initialize()
{
    Destroy();
    if (WrapperIsValid())
        return false;
    Attach(sk_ASN1_TYPE_new_null());
    if (!WrapperIsValid())
    {
        TraceError(L"C_CreateListObject == %ld", TakeToolkitError());
        return false;
    }
    return true;
}

// Accepts one constructed SEQUENCE or SET that fills the input exactly. The bytes 30 03 02 01 05
// give tag 16 and a list of one INTEGER; a sixth byte would make the call fail. On failure neither
// the held list nor *tag changes.
bool CListObject::BERDecodeList(const BYTE* data, size_t size, int* tag)
{
    // The decoders take a long, so a larger size must be refused before the casts.
    if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX) || tag == nullptr)
        return false;
    // Read the outer header first, so that the two list kinds can be told apart.
    const unsigned char* p = data;
    long length = 0;
    int outerTag = 0;
    int outerClass = 0;
    const int header = ASN1_get_object(&p, &length, &outerTag, &outerClass, static_cast<long>(size));
    // Bit 0x80 of the result marks a header that could not be read.
    if ((header & 0x80) != 0 || (header & V_ASN1_CONSTRUCTED) == 0 || outerClass != V_ASN1_UNIVERSAL)
        return false;
    // ASN1_get_object moved p past the header, which the list decoders need to read again.
    p = data;
    STACK_OF(ASN1_TYPE)* list = nullptr;
    if (outerTag == V_ASN1_SEQUENCE)
        list = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(size));
    else if (outerTag == V_ASN1_SET)
        list = d2i_ASN1_SET_ANY(nullptr, &p, static_cast<long>(size));
    if (list == nullptr)
        return false;
    if (p != data + size)
    {
        // Goes through FreeList so that the strings already decoded are wiped.
        detail::FreeList(list);
        return false;
    }
    Attach(list);
    *tag = outerTag;
    return true;
}

int CListObject::Count() const
{
    return WrapperIsValid() ? sk_ASN1_TYPE_num(WrapperGetHandle()) : 0;
}

ASN1_TYPE* CListObject::Entry(int index) const
{
    // Count is 0 for an empty holder, so this test also covers a missing list. The returned item
    // stays owned by the list.
    if (index < 0 || index >= Count())
        return nullptr;
    return sk_ASN1_TYPE_value(WrapperGetHandle(), index);
}

bool CNameObject::Initialize()
{
    Destroy();
    if (WrapperIsValid())
        return false;
    Attach(X509_NAME_new());
    if (!WrapperIsValid())
    {
        TraceError(L"C_CreateNameObject == %ld", TakeToolkitError());
        return false;
    }
    return true;
}

bool CPKCS10::Initialize(const CCertCContext* context)
{
    Destroy();
    if (WrapperIsValid())
        return false;
    if (!ContextUsable(context))
        return false;
    Attach(X509_REQ_new_ex(context->WrapperGetHandle(), nullptr));
    if (!WrapperIsValid())
    {
        TraceError(L"C_CreatePKCS10Object CSR == %ld", TakeToolkitError());
        return false;
    }
    return true;
}
} // namespace rsabsafe_lib::cert_lib
