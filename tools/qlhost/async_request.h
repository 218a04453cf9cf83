// How qlhost answers an asynchronous request. The component drops a response to a request
// sent without waiting for it, so qlhost send marks such a request with a first line
// "qlhost-async <n>", and qlhost serve sends its answer back over the same connection as a
// request of its own, with the first line "qlhost-answer <n> ok" (or "qlhost-answer <n>
// failed <code>"). Requests without the mark are answered with the response, as any host
// would answer them.
#pragma once

#include "qlmod/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qlhost
{
std::string AsyncRequest(uint64_t number, std::string_view data);
// False when the bytes carry no mark; otherwise the number and what follows the mark.
bool ParseAsyncRequest(std::string_view bytes, uint64_t& number, std::string_view& data);

std::string AsyncAnswer(uint64_t number, HRESULT result, std::string_view data);
bool ParseAsyncAnswer(std::string_view bytes, uint64_t& number, HRESULT& result, std::string_view& data);
} // namespace qlhost
