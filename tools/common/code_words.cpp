#include "code_words.h"

#include "qlmod/brx_result.h"
#include "qlmod/fwassist.h"
#include "qlmod/result_codes.h"
#include "qlmod/rvcore.h"
#include "qlmod/state_errors.h"

#include <cstdio>

namespace qltools
{
namespace
{
struct CodeWordsRow
{
    DWORD code;
    const char* words;
};

constexpr DWORD Code(HRESULT hr)
{
    return static_cast<DWORD>(hr);
}

constexpr CodeWordsRow kWords[] = {
    {0x00000000u, "success"},
    {0x00000001u, "success (nothing to do)"},
    {0x80004005u, "unspecified failure"},
    {0x80004001u, "not implemented"},
    {0x80004003u, "invalid pointer"},
    {0x8007000Eu, "out of memory"},
    {0x80070057u, "invalid argument"},
    {0x80070005u, "access denied"},
    {0x80070490u, "element not found"},

    // The machine's state directory and its files.
    {Code(qlmod::HRESULT_STATE_DISK_FULL),
     "the disk that holds the state directory is full: make room on it and try again"},
    {Code(qlmod::HRESULT_STORE_LOCKED),
     "the settings store registry.db is locked: another process held it too long; try again when it is done"},
    {Code(qlmod::HRESULT_STORE_DAMAGED),
     "the settings store registry.db is damaged: it is not a database, not a whole one, or a value in it "
     "does not read"},
    {Code(qlmod::HRESULT_STORE_DENIED),
     "the settings store registry.db may not be opened or written: look at its mode, its owner and the disk "
     "it is on"},
    {Code(qlmod::HRESULT_STORE_FAILED), "the settings store registry.db could not be read or written"},
    {Code(qlmod::HRESULT_STORE_LOST),
     "the settings store registry.db was lost (removed or emptied) while machine.key and firewall.rules "
     "remain: this machine's credential, its trusted machines, the port and the network password went with "
     "it, and paired machines must pair again"},
    {Code(qlmod::HRESULT_MACHINE_KEY_MISSING),
     "the machine key machine.key is missing: the credential and the network password it protected no "
     "longer open"},
    {Code(qlmod::HRESULT_MACHINE_KEY_DAMAGED),
     "the machine key machine.key is damaged: it is not a file of 32 "
     "bytes"},
    {Code(qlmod::HRESULT_MACHINE_KEY_OPEN),
     "the machine key machine.key may be read or written by group or others: it must be its owner's alone "
     "(chmod 600)"},
    {Code(qlmod::HRESULT_MACHINE_KEY_OWNER),
     "the machine key machine.key belongs to another user than the one this runs as"},
    {Code(qlmod::HRESULT_STATE_DIR_OPEN),
     "the state directory may be written by group or others, or belongs to another user: it must be its "
     "owner's alone (chmod 700)"},
    {Code(qlmod::HRESULT_FIREWALL_RULES_DAMAGED),
     "the rule file is damaged: the firewall's rules in firewall.rules do not read back whole"},
    {0x80071771u, "a protected value does not open with the machine key machine.key: the key was replaced or "
                  "damaged, or the value was protected on another machine"},

    // The firewall module's own codes.
    {fwassist::FW_E_DAMAGED,
     "the rule file is damaged: the firewall's rules in firewall.rules do not read back whole"},
    {fwassist::FW_E_STORE,
     "the firewall's rule file firewall.rules (or its lock) could not be read or written"},
    {fwassist::FW_E_CHANGED, "another process changed the firewall rules meanwhile"},

    // The options module and the object model.
    {rvcore::RVCORE_E_NOT_FOUND, "not set"},
    {BRX_E_NOINTERFACE, "the object does not serve that interface"},
    {BRX_E_OUTOFMEMORY, "out of memory"},
    {BRX_E_INVALIDARG, "invalid argument, or a class the module does not serve"},
    {BRX_E_MODULE_NOT_FOUND, "the module is missing or does not load"},
    {BRX_E_ENTRY_NOT_FOUND, "the module lacks an entry point"},
    {BRX_E_NOT_TRUSTED,
     "the module is not trusted: it must belong to root or to this user and be writable by nobody else"},
    {BRX_E_FAIL, "unspecified failure"},
};
} // namespace

std::string CodeText(DWORD code)
{
    char text[11];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

std::string CodeWords(DWORD code)
{
    for (const CodeWordsRow& row : kWords)
        if (row.code == code)
            return row.words;
    if ((code & 0xFFFF0000u) == 0x80070000u)
        return "system error " + std::to_string(code & 0xFFFFu);
    return (code & 0x80000000u) != 0 ? "failure " + CodeText(code) : "success " + CodeText(code);
}

std::string CodeWithWords(DWORD code)
{
    return CodeText(code) + " (" + CodeWords(code) + ")";
}
} // namespace qltools
