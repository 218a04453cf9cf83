#include "platform/srp/srp_result.h"

namespace srp
{
const char* ToString(SrpResult result) noexcept
{
    switch (result)
    {
    case SrpResult::Ok:
        return "ok";
    case SrpResult::UnknownGroup:
        return "unknown group";
    case SrpResult::BadValue:
        return "bad value";
    case SrpResult::ProofFailed:
        return "proof failed";
    case SrpResult::OutOfMemory:
        return "out of memory";
    case SrpResult::BadState:
        return "bad state";
    }
    return "unknown result";
}
} // namespace srp
