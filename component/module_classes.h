// The classes that libqlmod.so's GetFactory serves, in the order they are compared.
#pragma once

#include "core/class_table.h"

namespace rv::core
{
std::span<const ClassRow> ModuleClassTable();
} // namespace rv::core
