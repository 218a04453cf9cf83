// The component's three trace functions. A line reads "ns::Class::Method(line) : text";
// the formats are the Windows wide printf formats (see platform/zblib/trace_format.h).
#pragma once

#include "core/module_state.h"

#define TraceInfo(...) ZB_TRACE(::rv::core::ModuleTrace(), ::zbLib::TraceLevel::Info, __VA_ARGS__)
#define TraceWarning(...) ZB_TRACE(::rv::core::ModuleTrace(), ::zbLib::TraceLevel::Warning, __VA_ARGS__)
#define TraceError(...) ZB_TRACE(::rv::core::ModuleTrace(), ::zbLib::TraceLevel::Error, __VA_ARGS__)

// Lines without the location prefix (the singleton and live-object counter lines).
#define TraceInfoRaw(...) ZB_TRACE_RAW(::rv::core::ModuleTrace(), ::zbLib::TraceLevel::Info, __VA_ARGS__)
