// Built from one translation unit per host-facing header (see CMakeLists.txt): that it builds
// at all is the check. It also uses the headers together, as a host would.
#include "qlmod/class_ids.h"
#include "qlmod/discovery.h"
#include "qlmod/smart_ptr.h"

#include <cstdio>

int main()
{
    static_assert(sizeof(GUID) == 16 && sizeof(SYSTEMTIME) == 16);
    static_assert(rv::discover::IAdapterDiscovery::IID != qlmod::CLSID_NetworkDiscovery);
    std::printf("%d host headers compile on their own\n", QL_HOST_HEADER_COUNT);
    return 0;
}
