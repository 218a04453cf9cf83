#include "core/live_object_counter.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace rv
{
std::string LiveObjectTypeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return std::string("class ") + (status == 0 && name ? name.get() : type.name());
}
} // namespace rv
