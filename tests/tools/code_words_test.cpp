// The words both host programs print for a code: every fault of the state directory names its
// file (or the disk) and what is wrong, and qlhost words them as qlctl does.
#include "qlmod/fwassist.h"
#include "qlmod/state_errors.h"
#include "tools/common/code_words.h"
#include "tools/qlhost/host_text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
struct SWordsCase
{
    HRESULT code;
    const char* what;  // the file, setting or disk named
    const char* wrong; // what is wrong with it
};

const SWordsCase kStateFaults[] = {
    {qlmod::HRESULT_STATE_DISK_FULL, "the disk that holds the state directory", "is full"},
    {qlmod::HRESULT_STORE_LOCKED, "registry.db", "locked"},
    {qlmod::HRESULT_STORE_DAMAGED, "registry.db", "damaged"},
    {qlmod::HRESULT_STORE_DENIED, "registry.db", "may not be opened or written"},
    {qlmod::HRESULT_STORE_FAILED, "registry.db", "could not be read or written"},
    {qlmod::HRESULT_STORE_LOST, "registry.db", "paired machines must pair again"},
    {qlmod::HRESULT_MACHINE_KEY_MISSING, "machine.key", "missing"},
    {qlmod::HRESULT_MACHINE_KEY_DAMAGED, "machine.key", "not a file of 32 bytes"},
    {qlmod::HRESULT_MACHINE_KEY_OPEN, "machine.key", "by group or others"},
    {qlmod::HRESULT_MACHINE_KEY_OWNER, "machine.key", "belongs to another user"},
    {qlmod::HRESULT_STATE_DIR_OPEN, "the state directory", "written by group or others"},
    {qlmod::HRESULT_FIREWALL_RULES_DAMAGED, "firewall.rules", "damaged"},
    {MakeHresult(0x80071771), "machine.key", "does not open"},
    {static_cast<HRESULT>(fwassist::FW_E_DAMAGED), "firewall.rules", "damaged"},
    {static_cast<HRESULT>(fwassist::FW_E_STORE), "firewall.rules", "could not be read or written"},
};

TEST(CodeWords, EveryStateFaultNamesItsFileAndWhatIsWrong)
{
    for (const SWordsCase& c : kStateFaults)
    {
        const DWORD code = static_cast<DWORD>(c.code);
        const std::string words = qltools::CodeWords(code);
        SCOPED_TRACE(qltools::CodeText(code) + ": " + words);
        EXPECT_NE(std::string::npos, words.find(c.what));
        EXPECT_NE(std::string::npos, words.find(c.wrong));
        EXPECT_EQ(qltools::CodeText(code) + " (" + words + ")", qltools::CodeWithWords(code));
        EXPECT_EQ(words, qlhost::CodeInWords(c.code)) << "qlhost words it as qlctl does";
        EXPECT_EQ(words, qlhost::ConnectionCodeInWords(c.code));
    }
}

TEST(CodeWords, CodesWithoutWordsOfTheirOwnStillSayWhatKindTheyAre)
{
    EXPECT_EQ("system error 1234", qltools::CodeWords(0x800704D2u));
    EXPECT_EQ("failure 0x80123456", qltools::CodeWords(0x80123456u));
    EXPECT_EQ("success 0x00000005", qltools::CodeWords(0x00000005u));
    // The object model's and the options module's answers are worded too.
    EXPECT_NE(std::string::npos, qltools::CodeWords(0x80010303u).find("not trusted"));
    EXPECT_EQ("not set", qltools::CodeWords(0x80000100u));
}
} // namespace
