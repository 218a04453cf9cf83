// A memory object that takes over the bytes of a buffer instead of copying them: a large
// received payload becomes the memory object the host is handed without a second copy.
#pragma once

#include "platform/zblib/wiped_buffer.h"
#include "qlmod/memory.h"

namespace zbLib
{
// A new memory object holding bytes' bytes (one reference in *out); bytes is empty afterwards.
BRXRESULT CreateMemory(CWipedBuffer&& bytes, IMemory** out);
} // namespace zbLib
