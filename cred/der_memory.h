// DER between the toolkit's objects and the component's memory objects. Nothing here traces:
// each caller says in its own words which step failed.
#pragma once

#include "cred/wrapper.h"
#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

#include <openssl/crypto.h>

#include <climits>

namespace rv::ql::cred
{
enum class DerCopy
{
    Done,
    EncodeFailed, // the toolkit encoded nothing
    NoMemory,     // no memory object could be made
    CopyFailed    // the memory object could not take the bytes
};

// A new memory object in out holding size bytes from bytes, copied without a staging buffer
// so that key bytes leave no copy behind. After CopyFailed out holds the empty object; after
// NoMemory it is empty.
DerCopy CopyToNewMemory(const BYTE* bytes, DWORD size, SmartPtr<zbLib::IMemory>& out);

// object's DER (encode is the toolkit's i2d function) in a new memory object. The toolkit's
// buffer is given back whatever happens.
template <class T>
DerCopy EncodeDer(int (*encode)(const T*, unsigned char**), const T* object, SmartPtr<zbLib::IMemory>& out)
{
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    if (length <= 0)
    {
        OPENSSL_free(der);
        return DerCopy::EncodeFailed;
    }
    const DerCopy copied = CopyToNewMemory(der, static_cast<DWORD>(length), out);
    OPENSSL_free(der);
    return copied;
}

// Decodes exactly size bytes of DER (decode is the toolkit's d2i function) into the object the
// holder has, so that it keeps its library context. False when the bytes are missing, do not
// decode or run past the object; the holder is empty then.
template <class T, void (*FreeFn)(T*)>
bool DecodeDer(rsabsafe_lib::CWrapper<T, FreeFn>& holder, T* (*decode)(T**, const unsigned char**, long),
               const BYTE* bytes, DWORD size)
{
    T* handle = holder.Detach();
    const unsigned char* p = bytes;
    T* decoded = (bytes != nullptr && size != 0 && size <= static_cast<DWORD>(LONG_MAX))
                     ? decode(&handle, &p, static_cast<long>(size))
                     : nullptr;
    if (decoded == nullptr)
        FreeFn(handle); // a failed decode has freed it already; this covers the early-out
    holder.Attach(decoded);
    if (decoded == nullptr || p != bytes + size)
    {
        holder.Destroy();
        return false;
    }
    return true;
}
} // namespace rv::ql::cred
