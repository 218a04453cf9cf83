// Pieces of the JSON that qlctl writes for scripts.
#pragma once

#include <string>
#include <string_view>

namespace qlctl
{
// The UTF-8 text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);
} // namespace qlctl
