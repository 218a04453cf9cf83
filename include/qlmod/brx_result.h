// Result codes of the object model (BRXRESULT): success when the top bit is clear.
#pragma once

#include "qlmod/types.h"

constexpr BRXRESULT BRX_S_OK = 0x00010000u;
constexpr BRXRESULT BRX_S_FALSE = 0x00010001u;
constexpr BRXRESULT BRX_E_NOINTERFACE = 0x80010200u;
constexpr BRXRESULT BRX_E_OUTOFMEMORY = 0x80010201u;
constexpr BRXRESULT BRX_E_NOTIMPL = 0x80010202u;
// A NULL out-parameter, or a class identifier that the module does not serve.
constexpr BRXRESULT BRX_E_INVALIDARG = 0x80010203u;
constexpr BRXRESULT BRX_E_ACCESSDENIED = 0x80010204u;
// Module loaders: file not loadable, entry point missing, module not trusted.
constexpr BRXRESULT BRX_E_MODULE_NOT_FOUND = 0x80010300u;
constexpr BRXRESULT BRX_E_ENTRY_NOT_FOUND = 0x80010302u;
constexpr BRXRESULT BRX_E_NOT_TRUSTED = 0x80010303u;
constexpr BRXRESULT BRX_E_FAIL = 0x8001FFFFu;

constexpr bool BRX_SUCCEEDED(BRXRESULT r)
{
    return (r & 0x80000000u) == 0;
}
constexpr bool BRX_FAILED(BRXRESULT r)
{
    return (r & 0x80000000u) != 0;
}
