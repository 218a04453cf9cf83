// The guarded block. Allocation failures and ATL exceptions are caught where they arise,
// recorded, traced as one error line and turned into a result by the function:
//
//     ZBTRY
//     {
//         ...
//     }
//     ZBCATCH
//     if (ZBCAUGHT())
//         return E_OUTOFMEMORY; // after discarding what was being built
#pragma once

#include "core/trace.h"
#include "platform/zblib/exception_info.h"

#include <new>

#define ZBTRY                                                                                                \
    ::zbLib::CExceptionInfo zbExceptionInfo_;                                                                \
    try

#define ZBCATCH_TRACE_()                                                                                     \
    TraceError(L"ZBCATCH : %s, %s\n", zbExceptionInfo_.TypeText(), zbExceptionInfo_.DescriptionText())

#define ZBCATCH                                                                                              \
    catch (const std::bad_alloc& zbError_)                                                                   \
    {                                                                                                        \
        zbExceptionInfo_.SetBadAlloc(zbError_);                                                              \
        ZBCATCH_TRACE_();                                                                                    \
    }                                                                                                        \
    catch (const ::ATL::CAtlException& zbError_)                                                             \
    {                                                                                                        \
        zbExceptionInfo_.SetAtlException(zbError_);                                                          \
        ZBCATCH_TRACE_();                                                                                    \
    }

#define ZBCAUGHT() (zbExceptionInfo_.IsCaught())
