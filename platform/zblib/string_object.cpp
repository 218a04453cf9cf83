/*
 * Implements string objects that hold either narrow or wide text, with m_type telling which form
 * is current. The CreateString overloads build an object and fill it through its setters, and
 * Clone goes back through them to make an independent copy. StringToWide reads either form and
 * converts narrow text from UTF-8.
 */
#include "platform/zblib/string_object.h"

#include "platform/zblib/lib_object.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/cloneable.h"

namespace zbLib
{
namespace
{
class CStringObject final : public CLibObject<IString, ICloneable>
{
public:
    DWORD GetType() override { return m_type; }

    bool SetStringA(const char* text) override
    {
        try
        {
            // The new value is built before anything changes, so running out of memory leaves the
            // old text and type intact. It also lets text point into this object's own buffer.
            std::string value = text != nullptr ? text : "";
            m_narrow.swap(value);
            m_wide.clear();
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        m_type = kNarrow;
        return true;
    }

    bool SetStringW(const wchar_t* text) override
    {
        try
        {
            std::wstring value = text != nullptr ? text : L"";
            m_wide.swap(value);
            m_narrow.clear();
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        // The type changes last, once the text is in place: after narrow "abc", setting L"hi"
        // makes GetLength 2 and GetStringA null.
        m_type = kWide;
        return true;
    }

    // The getters don't convert: asking for the form not held gives null, so callers check GetType
    // first.
    const char* GetStringA() override { return m_type == kNarrow ? m_narrow.c_str() : nullptr; }
    const wchar_t* GetStringW() override { return m_type == kWide ? m_wide.c_str() : nullptr; }
    DWORD GetLength() override
    {
        // Counts units of the current form: an accented letter that takes two UTF-8 bytes counts 2
        // when narrow and 1 when wide.
        return static_cast<DWORD>(m_type == kNarrow ? m_narrow.size() : m_wide.size());
    }
    // Callers may overwrite up to GetLength characters in place; the stored length does not change
    // with what they write.
    char* GetBufferA() override { return m_type == kNarrow ? m_narrow.data() : nullptr; }
    wchar_t* GetBufferW() override { return m_type == kWide ? m_wide.data() : nullptr; }

    BRXRESULT Clone(IBrxBase** out) override
    {
        if (out == nullptr)
            return BRX_E_INVALIDARG;
        *out = nullptr;
        IString* copy = nullptr;
        // The text is passed as a C string, so the copy ends at the first NUL.
        const BRXRESULT r =
            m_type == kNarrow ? CreateString(m_narrow.c_str(), &copy) : CreateString(m_wide.c_str(), &copy);
        if (BRX_SUCCEEDED(r))
            *out = copy;
        return r;
    }

private:
    DWORD m_type = kWide;
    std::string m_narrow;
    std::wstring m_wide;
};
} // namespace

BRXRESULT CreateString(IString** out)
{
    // The cast picks the wide overload; a bare nullptr would fit both pointer types.
    return CreateString(static_cast<const wchar_t*>(nullptr), out);
}

BRXRESULT CreateString(const char* text, IString** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    CSmartPtr<IString> string;
    if (!MakeLibObject<CStringObject>(string.GetAddressOf()) || !string->SetStringA(text))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    *out = string.Detach();
    return BRX_S_OK;
}

BRXRESULT CreateString(const wchar_t* text, IString** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    CSmartPtr<IString> string;
    if (!MakeLibObject<CStringObject>(string.GetAddressOf()) || !string->SetStringW(text))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    *out = string.Detach();
    return BRX_S_OK;
}

bool StringToWide(IString* string, std::wstring& out)
{
    if (string == nullptr)
        return false;
    try
    {
        // A null wide pointer counts as empty text, and malformed UTF-8 is replaced rather than
        // refused.
        if (string->GetType() == IString::kNarrow)
            out = Utf8ToWide(string->GetStringA());
        else
            out = string->GetStringW() != nullptr ? string->GetStringW() : L"";
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}
} // namespace zbLib
