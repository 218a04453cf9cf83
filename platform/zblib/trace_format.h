// Type-safe formatting of the component's printf-style trace formats.
//
// The formats are written for the Windows wide printf: %s is wide text, %hs narrow, %Iu a
// size_t, %I64u a 64-bit value, %lu a 32-bit DWORD. Here each argument is formatted by its
// real C++ type instead: a narrow or wide string prints as text under %s, %hs or %ls alike,
// and an integer prints at its own width whatever length modifier the format names (so
// %08X of a negative 32-bit value is eight digits). An argument whose type does not fit the
// conversion is printed in its natural form; a missing argument prints as "(missing)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace zbLib
{
struct TraceArg
{
    enum class Kind
    {
        Signed,
        Unsigned,
        Double,
        Narrow,
        Wide,
        Pointer,
    };
    Kind kind = Kind::Signed;
    uint64_t bits = 0;  // integer value (sign-extended for Signed) or pointer value
    unsigned width = 4; // integer width in bytes
    double real = 0.0;
    std::string_view narrow;
    std::wstring_view wide;
};

namespace detail
{
template <class T> TraceArg MakeInteger(T v)
{
    TraceArg a;
    a.width = sizeof(T);
    if constexpr (std::is_signed_v<T>)
    {
        a.kind = TraceArg::Kind::Signed;
        a.bits = static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    else
    {
        a.kind = TraceArg::Kind::Unsigned;
        a.bits = static_cast<uint64_t>(v);
    }
    return a;
}
} // namespace detail

inline TraceArg MakeTraceArg(std::string_view s)
{
    TraceArg a;
    a.kind = TraceArg::Kind::Narrow;
    a.narrow = s;
    return a;
}
inline TraceArg MakeTraceArg(std::wstring_view s)
{
    TraceArg a;
    a.kind = TraceArg::Kind::Wide;
    a.wide = s;
    return a;
}
inline TraceArg MakeTraceArg(const char* s)
{
    return s != nullptr ? MakeTraceArg(std::string_view(s)) : MakeTraceArg(std::string_view("(null)"));
}
inline TraceArg MakeTraceArg(char* s)
{
    return MakeTraceArg(static_cast<const char*>(s));
}
inline TraceArg MakeTraceArg(const wchar_t* s)
{
    return s != nullptr ? MakeTraceArg(std::wstring_view(s)) : MakeTraceArg(std::wstring_view(L"(null)"));
}
inline TraceArg MakeTraceArg(wchar_t* s)
{
    return MakeTraceArg(static_cast<const wchar_t*>(s));
}
inline TraceArg MakeTraceArg(const std::string& s)
{
    return MakeTraceArg(std::string_view(s));
}
inline TraceArg MakeTraceArg(const std::wstring& s)
{
    return MakeTraceArg(std::wstring_view(s));
}
inline TraceArg MakeTraceArg(std::nullptr_t)
{
    TraceArg a;
    a.kind = TraceArg::Kind::Pointer;
    return a;
}

template <class T> TraceArg MakeTraceArg(const T& v)
{
    if constexpr (std::is_same_v<T, bool>)
        return detail::MakeInteger(static_cast<int32_t>(v));
    else if constexpr (std::is_enum_v<T>)
        return detail::MakeInteger(static_cast<std::underlying_type_t<T>>(v));
    else if constexpr (std::is_integral_v<T>)
        return detail::MakeInteger(v);
    else if constexpr (std::is_floating_point_v<T>)
    {
        TraceArg a;
        a.kind = TraceArg::Kind::Double;
        a.real = static_cast<double>(v);
        return a;
    }
    else if constexpr (std::is_pointer_v<T>)
    {
        TraceArg a;
        a.kind = TraceArg::Kind::Pointer;
        a.bits = reinterpret_cast<uintptr_t>(v);
        return a;
    }
    else
    {
        static_assert(std::is_pointer_v<T>, "this type cannot be traced");
        return TraceArg{};
    }
}

// Formats fmt with the given arguments into UTF-8 text.
std::string FormatTraceArgs(std::wstring_view fmt, const TraceArg* args, size_t count);
std::string FormatTraceArgs(std::string_view fmt, const TraceArg* args, size_t count);

template <class Fmt, class... Args> std::string FormatTrace(const Fmt& fmt, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0)
        return FormatTraceArgs(fmt, nullptr, 0);
    else
    {
        const TraceArg list[] = {MakeTraceArg(args)...};
        return FormatTraceArgs(fmt, list, sizeof...(Args));
    }
}
} // namespace zbLib
