// A module's table of the classes its GetFactory serves, in the order they are compared.
#pragma once

#include "qlmod/object_model.h"

#include <span>

namespace rv::core
{
struct ClassRow
{
    GUID clsid;
    // Makes a new class factory with one reference; NULL while the class is not built.
    BRXRESULT (*createFactory)(void** ppFactory);
};

// GetFactory over a table: the first row whose identifier equals clsid makes the factory.
BRXRESULT GetFactoryFromTable(std::span<const ClassRow> table, REFCLSID clsid, void** ppFactory);
} // namespace rv::core
