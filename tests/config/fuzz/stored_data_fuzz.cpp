// Fuzzes the loading of a stored "Data" value: a configuration's collection with the list
// entries of the trust list and the session cache in it. Whatever loads must save again and
// load to an equal collection; whatever is refused must leave the target as it was.
//
// With QLMOD_FUZZ_WRITE_SEEDS=<dir> the program writes its seed values there and exits.
#include "core/module_state.h"
#include "platform/zblib/data_blob.h"
#include "platform/zblib/lib_object.h"
#include "qlmod/smart_ptr.h"
#include "tests/config/fuzz/stored_data_samples.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr DWORD kSentinelKey = 0xC0FFEE;
constexpr DWORD kSentinel = 0x5E171E1;

std::string g_stateDir;

void RemoveStateDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_stateDir, ignored);
}

// A state directory of its own, with the machine key the seeds' sessions are sealed under.
bool Prepare()
{
    char pattern[] = "/tmp/qlmod-data-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    g_stateDir = pattern;
    std::atexit(&RemoveStateDir);
    ::setenv("QLMOD_STATE_DIR", g_stateDir.c_str(), 1);
    return datafuzz::PlantFixedMachineKey(g_stateDir) && datafuzz::RegisterEntryFactories();
}

int WriteSeeds(const char* directory)
{
    for (const auto& [name, bytes] : datafuzz::SampleBlobs())
    {
        std::ofstream out(std::string(directory) + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (bytes.empty() || !out)
        {
            std::fprintf(stderr, "stored_data_fuzz: cannot write the seed %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}

rv::SmartPtr<zbLib::KVC> NewKvc()
{
    rv::SmartPtr<zbLib::KVC> kvc;
    if (BRX_FAILED(zbLib::CreateKVC(kvc.GetAddressOf())))
        std::abort();
    return kvc;
}

// Loads, saves and loads again; false when a rule is broken.
bool Check(const std::vector<BYTE>& blob)
{
    auto target = NewKvc();
    target->SetDWORD(kSentinelKey, kSentinel);
    if (!zbLib::LoadFromBytes(blob.empty() ? nullptr : blob.data(), blob.size(), target.Get()))
    {
        DWORD sentinel = 0;
        // A refused value leaves the target as it was.
        return target->GetCount() == 1 && target->GetDWORD(kSentinelKey, &sentinel) && sentinel == kSentinel;
    }
    // What loads saves again, and loads to the same collection.
    std::vector<BYTE> saved;
    auto again = NewKvc();
    return zbLib::SaveToBytes(target.Get(), saved) &&
           zbLib::LoadFromBytes(saved.data(), saved.size(), again.Get()) &&
           datafuzz::SameCollection(target.Get(), again.Get());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!Prepare())
    {
        std::fprintf(stderr, "stored_data_fuzz: cannot prepare its state directory\n");
        std::exit(1);
    }
    if (const char* seeds = std::getenv("QLMOD_FUZZ_WRITE_SEEDS"))
        std::exit(WriteSeeds(seeds));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int32_t objects = rv::core::LiveObjectCount().load();
    const int32_t libraryObjects = zbLib::LibraryObjectCount().load();
    // A copy of exactly the input, so that any read beyond it is caught.
    if (!Check(std::vector<BYTE>(data, data + size)))
        std::abort();
    // Every entry and every library object made for the value is gone again.
    if (rv::core::LiveObjectCount().load() != objects || zbLib::LibraryObjectCount().load() != libraryObjects)
        std::abort();
    return 0;
}
