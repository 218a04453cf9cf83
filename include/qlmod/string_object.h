// String objects: narrow (UTF-8) or wide text behind an interface.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
struct IString : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("3F05A321-43B7-4578-93C8-CDC5F64A149A");
    using Base = IBrxBase;

    static constexpr DWORD kNarrow = 1;
    static constexpr DWORD kWide = 2;

    // kNarrow or kWide: the form of the text last set.
    virtual DWORD GetType() = 0; // slot 3
    // Replace the text (NULL sets an empty text of that form); false when memory runs out.
    virtual bool SetStringA(const char* text) = 0;    // slot 4
    virtual bool SetStringW(const wchar_t* text) = 0; // slot 5
    // The text when it is of that form, else NULL.
    virtual const char* GetStringA() = 0;    // slot 6
    virtual const wchar_t* GetStringW() = 0; // slot 7
    // Its length in characters of its form.
    virtual DWORD GetLength() = 0; // slot 8
    // The characters themselves, for wiping a secret in place; NULL when of the other form.
    virtual char* GetBufferA() = 0;    // slot 9
    virtual wchar_t* GetBufferW() = 0; // slot 10
};

// A new string object (one reference in *out). Without text it holds an empty wide text.
BRXRESULT CreateString(IString** out);
BRXRESULT CreateString(const char* text, IString** out);
BRXRESULT CreateString(const wchar_t* text, IString** out);
} // namespace zbLib
