// The credential manager over the real configuration manager and settings store: first
// use, later starts (also in a second process), renewal under a moved clock, store
// failures injected into the save of configuration 2, secrets at rest and the two stores.
#include "config/configuration_key.h"
#include "core/kvc_access.h"
#include "core/secure_memory_helper.h"
#include "cred/auth_trust_store.h"
#include "cred/credential.h"
#include "cred/credential_key.h"
#include "cred/message_digest.h"
#include "cred/store_interfaces.h"
#include "platform/win/clock.h"
#include "platform/zblib/data_blob.h"
#include "qlmod/class_ids.h"
#include "qlmod/configuration.h"
#include "qlmod/credential_manager.h"
#include "tests/cred/cred_test_support.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using namespace credtest;
using namespace rv::ql::cred;
using rv::SmartPtr;
using rv::ql::IConfiguration;
using rv::ql::IConfigurationManager;

// The key of configuration 2. The doubled backslashes are single ones in the text, and the trigger
// conditions in kSaveFaults repeat this path, so both must change together.
constexpr char kCredentialPath[] = "Ravexa\\Quillon\\Configuration\\2";
// Set only for the child process. The action decides whether CredentialManagerChild.Run does
// anything, and the other variable names the file for its answer.
constexpr char kChildAction[] = "QLCRED_CHILD_ACTION";
constexpr char kChildOut[] = "QLCRED_CHILD_OUT";

// Returns the value as it is held, so a protected one comes back still encrypted. A null
// collection and an absent key both give an empty result.
Bytes RawBytes(zbLib::KVC* kvc, DWORD key)
{
    SmartPtr<zbLib::IMemory> memory;
    if (kvc == nullptr || !rv::KvcGetMemory(kvc, key, memory.GetAddressOf()))
        return {};
    return ToBytes(memory.Get());
}

// The plaintext of a protected value.
Bytes Opened(zbLib::KVC* kvc, DWORD key)
{
    // An absent value and one that does not decrypt both come out empty, so a check of the
    // expected size covers either failure.
    const Bytes blob = RawBytes(kvc, key);
    rv::CSecureBytes plain;
    if (blob.empty() ||
        FAILED(CSecureMemoryHelper::Decrypt(blob.data(), static_cast<DWORD>(blob.size()), &plain)))
        return {};
    return Bytes(plain.begin(), plain.end());
}

// A set makes the comparison independent of the order in which the collection lists its keys. The
// null test sits in the loop condition, so no collection gives no keys.
std::set<DWORD> KeysOf(zbLib::KVC* kvc)
{
    std::set<DWORD> keys;
    for (DWORD i = 0; kvc != nullptr && i < kvc->GetCount(); ++i)
    {
        DWORD key = 0;
        if (kvc->GetKeyAt(i, &key))
            keys.insert(key);
    }
    return keys;
}

// An absent time leaves all fields zero.
SYSTEMTIME TimeOf(zbLib::KVC* kvc, DWORD key)
{
    SYSTEMTIME time = {};
    rv::KvcGetSystemTime(kvc, key, &time);
    return time;
}

// Times are compared as whole seconds since 1970, the unit in which the test clock counts.
int64_t UnixOf(const SYSTEMTIME& time)
{
    int64_t seconds = 0;
    win::UnixFromSystemTime(time, &seconds);
    return seconds;
}

// Writes the high half of each byte first: 0x4F gives digits[4] and digits[15], which is "4f".
// Both processes of the two-process tests use it, so their lines can be compared as text.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

SmartPtr<zbLib::KVC> CredentialData(ICredential* credential)
{
    SmartPtr<zbLib::KVC> data;
    if (credential != nullptr)
        credential->GetData(data.GetAddressOf());
    return data;
}

// The settings database of the current state directory, reached directly: to read what is
// stored as another process would, and to make chosen writes fail.
class CStoreDb
{
public:
    CStoreDb()
    {
        // The directory is read from the environment at each construction, so an instance belongs
        // to the state directory in force at that moment, and the variable must be set.
        const std::string path = std::string(std::getenv("QLMOD_STATE_DIR")) + "/registry.db";
        // Opens without the create flag: before anything was stored there is no file, and the
        // object then stays without a connection. Its methods report that as false, no value or
        // NULL.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        {
            // SQLite can hand out a handle even when opening fails, and it has to be closed all
            // the same.
            sqlite3_close(m_db);
            m_db = nullptr;
        }
        else
        {
            // Waits up to 15 seconds for a lock held by another connection or process, where the
            // default would be to fail at once.
            sqlite3_busy_timeout(m_db, 15000);
        }
    }
    ~CStoreDb() { sqlite3_close(m_db); }
    CStoreDb(const CStoreDb&) = delete;
    CStoreDb& operator=(const CStoreDb&) = delete;

    bool Exec(const std::string& sql)
    {
        // False stands for a database that could not be opened as well as for a failed statement.
        return m_db != nullptr && sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // The stored "Data" of configuration 2, as bytes.
    std::optional<Bytes> CredentialBlob()
    {
        if (m_db == nullptr)
            return std::nullopt;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db,
                               "SELECT data FROM store_values WHERE root = 2 AND path = ?1 AND name = 'Data' "
                               "COLLATE NOCASE",
                               -1, &statement, nullptr) != SQLITE_OK)
            return std::nullopt;
        // SQLITE_STATIC tells SQLite to use the text without copying it, which is fine because the
        // constant outlives the statement.
        sqlite3_bind_text(statement, 1, kCredentialPath, -1, SQLITE_STATIC);
        std::optional<Bytes> blob;
        if (sqlite3_step(statement) == SQLITE_ROW)
        {
            const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(statement, 0));
            // The column's memory belongs to the statement and ends with sqlite3_finalize, so the
            // bytes are copied first. Without a row the optional stays empty, which means not
            // stored.
            blob = Bytes(data, data + sqlite3_column_bytes(statement, 0));
        }
        sqlite3_finalize(statement);
        return blob;
    }

    // Stored configuration 2 as a collection; NULL when it is not stored.
    SmartPtr<zbLib::KVC> StoredCredential()
    {
        // Loads the bytes with a collection of its own, apart from the objects in memory, so the
        // tests see what another process would read. If loading fails, the collection is released
        // so that a partly filled one is never returned.
        SmartPtr<zbLib::KVC> kvc;
        const auto blob = CredentialBlob();
        if (!blob || BRX_FAILED(zbLib::CreateKVC(kvc.GetAddressOf())) ||
            !zbLib::LoadFromBytes(blob->data(), blob->size(), kvc.Get()))
            kvc.SmartPtrRelease();
        return kvc;
    }

private:
    sqlite3* m_db = nullptr;
};

// Where a write of configuration 2 is made to fail inside the store's transaction.
struct CSaveFault
{
    const char* name;
    // The part of a CREATE TRIGGER statement between the trigger's name and BEGIN.
    const char* when;
    bool hitsCreation; // a first save only inserts; an update comes with a renewal
};

// Each condition names root 2 and the path of configuration 2, so saves of other configurations
// still succeed while the fault is in place. Creation is tested with the rows marked true and
// renewal with all of them.
const CSaveFault kSaveFaults[] = {
    {"key write",
     "BEFORE INSERT ON store_keys WHEN NEW.root = 2 AND NEW.path = 'Ravexa\\Quillon\\Configuration\\2'",
     true},
    {"value insert",
     "BEFORE INSERT ON store_values WHEN NEW.root = 2 AND NEW.path = 'Ravexa\\Quillon\\Configuration\\2'",
     true},
    {"value update",
     "BEFORE UPDATE ON store_values WHEN OLD.root = 2 AND OLD.path = 'Ravexa\\Quillon\\Configuration\\2'",
     false},
};

// Found by GoogleTest through the argument's type, so a failing parameter is shown by its name and
// not as raw bytes.
void PrintTo(const CSaveFault& fault, std::ostream* os)
{
    *os << fault.name;
}

// The trigger becomes part of the database, so it outlives this temporary connection and works on
// the component's own connection until RemoveFault drops it. ABORT makes the writing statement
// fail with an error, which the store then has to handle within its transaction. The name is
// fixed, so only one fault can be in place at a time.
bool InjectFault(const CSaveFault& fault)
{
    return CStoreDb().Exec(std::string("CREATE TRIGGER injected_fault ") + fault.when +
                           " BEGIN SELECT RAISE(ABORT, 'injected store failure'); END");
}

bool RemoveFault()
{
    return CStoreDb().Exec("DROP TRIGGER injected_fault");
}

// Runs this program again as a child process on the same state directory.
int RunChild(const std::string& action, const std::string& outFile)
{
    // The filter limits the child to the single test that acts on these two variables.
    return qltest::RunSelf("CredentialManagerChild.Run", {{kChildAction, action}, {kChildOut, outFile}});
}

// What a second process loads (or creates): "<machine id hex> <cert hash hex>".
std::string LoadInChild(const std::string& stateDir, const std::string& action = "load")
{
    const std::string out = stateDir + "/child.out";
    if (RunChild(action, out) != 0)
        return "child failed";
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return line;
}

class CredentialManagerTest : public CCredFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first and the clock second; TearDown undoes them in the opposite
        // order. From here on the component's time moves only when a test moves it.
        CCredFixture::SetUp();
        win::SetTestClock(&m_clock);
    }
    void TearDown() override
    {
        // What the component traced explains a failure best.
        if (HasFailure())
            for (const auto& line : m_trace->Lines())
                std::cerr << "  trace: " << line.text << "\n";
        // The installed clock is a member of this fixture, so the pointer is withdrawn before the
        // fixture is destroyed. The trace is printed earlier because it belongs to the base
        // fixture, which is torn down next.
        win::SetTestClock(nullptr);
        CCredFixture::TearDown();
    }

    // Moves the UTC clock to the calendar time given.
    void SetClock(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
    {
        SYSTEMTIME target = {};
        target.wYear = year;
        target.wMonth = month;
        target.wDay = day;
        target.wHour = hour;
        target.wMinute = minute;
        target.wSecond = second;
        // The clock takes a difference, not a date. It is negative when the target lies before the
        // present setting, as when a table goes from a 2022 case back to 2012.
        m_clock.AdvanceUtcSeconds(UnixOf(target) - m_clock.UtcSeconds());
    }

    // A stored credential made by a manager that is gone again afterwards.
    void CreateStoredCredential()
    {
        // The default configuration has to exist before a credential can be made. A failing ASSERT
        // ends only this helper, and the calling test goes on.
        ASSERT_TRUE(CreateDefaultConfiguration());
        // Released at the end of the function. There is one manager per process while it is held,
        // so only this release makes the next NewManager start from the store.
        auto manager = NewManager();
        ASSERT_TRUE(manager);
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    }

    win::CManualClock m_clock;
};

using CreationTest = CredentialManagerTest;

// Follows one credential from an empty store to a second process. Values are compared between
// three places: the collection in the store, the one the manager hands out, and what the child
// reports.
TEST_F(CreationTest, FirstUseStoresTheProtectedFormAndHandsOutTheLoadedOne)
{
    ASSERT_TRUE(CreateDefaultConfiguration());
    auto manager = NewManager();
    ASSERT_TRUE(manager);

    // Nothing being stored has its own status, distinct from a credential that fails to load. The
    // two stores are only noted as information, while the missing credential is traced as an
    // error.
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, manager->Load());
    EXPECT_TRUE(m_trace->Contains("Authorization trust store not loaded", qltest::kInfo));
    EXPECT_TRUE(m_trace->Contains("Session cache store not loaded", qltest::kInfo));
    EXPECT_TRUE(m_trace->Contains("Default credential configuration data not generated", qltest::kError));

    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    ASSERT_TRUE(credential);

    CStoreDb db;
    auto stored = db.StoredCredential();
    ASSERT_TRUE(stored);
    // The stored form has ten values and the loaded one six. 0x6b occurs only in the loaded set,
    // while 0x67, 0x68, 0x6a, 0x6c and 0x6d occur only in the stored set, so the usable private
    // key and the material that wraps it are never in the same collection.
    EXPECT_EQ((std::set<DWORD>{0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6c, 0x6d, 0x6e, 0x6f}),
              KeysOf(stored.Get()));
    auto loaded = CredentialData(credential.Get());
    EXPECT_EQ((std::set<DWORD>{0x65, 0x66, 0x69, 0x6b, 0x6e, 0x6f}), KeysOf(loaded.Get()));

    // Identifier and time in the clear; a random version 4 identifier.
    const Bytes machineId = RawBytes(stored.Get(), eCred_MachineID);
    ASSERT_EQ(16u, machineId.size());
    // The version is in the high half of Data3. That field is stored little-endian in bytes 6 and
    // 7, so the 4 is found in byte 7. The variant is the top two bits of byte 8, which must be
    // binary 10.
    EXPECT_EQ(0x40, machineId[7] & 0xF0);
    EXPECT_EQ(0x80, machineId[8] & 0xC0);
    EXPECT_EQ(machineId, RawBytes(loaded.Get(), eCred_MachineID));
    // The creation time comes from the test clock, which shows that the component does not read
    // the system's time by another way.
    EXPECT_EQ(m_clock.UtcSeconds(), UnixOf(TimeOf(stored.Get(), eCred_CreationTime)));

    // The wrap material has its sizes; the certificate belongs to the loaded private key,
    // and the hash is the certificate's SHA-1 (CryptoType 2).
    EXPECT_EQ(24u, Opened(stored.Get(), eCred_PrivSymmKey).size());
    EXPECT_EQ(8u, Opened(stored.Get(), eCred_PrivIV).size());
    EXPECT_EQ(8u, Opened(stored.Get(), eCred_Salt).size());
    const Bytes certificateDer = Opened(loaded.Get(), eCred_Cert);
    EXPECT_EQ(certificateDer, Opened(stored.Get(), eCred_Cert));
    auto x509 = ParseCertificate(certificateDer);
    ASSERT_TRUE(x509);
    const Bytes rsaKey = Opened(loaded.Get(), eCred_PrivKey);
    // d2i_PrivateKey moves the pointer it is given, so it gets a separate one and rsaKey stays
    // usable.
    const BYTE* p = rsaKey.data();
    PKeyPtr privateKey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaKey.size())));
    ASSERT_TRUE(privateKey);
    // Compares the public half of the private key with the certificate's key, so a certificate
    // from another pair would fail.
    EXPECT_EQ(1, X509_check_private_key(x509.get(), privateKey.get()));
    SmartPtr<zbLib::IMemory> digest;
    // The hash is computed again from the decrypted certificate, so a hash over the protected form
    // or over an older certificate would not match.
    ASSERT_TRUE(rv::ql::utilities::CMessageDigest::GetDigest(
        rv::ql::utilities::eDigest_SHA1, MakeMemory(certificateDer).Get(), digest.GetAddressOf()));
    EXPECT_EQ(ToBytes(digest.Get()), RawBytes(stored.Get(), eCred_CertHash));

    // The manager's own object, every time.
    SmartPtr<ICredential> again;
    ASSERT_EQ(S_OK, manager->GetCredential(again.GetAddressOf()));
    EXPECT_EQ(credential.Get(), again.Get());
    // With a credential already held, creating returns the same object with S_OK and makes nothing
    // new.
    ASSERT_EQ(S_OK, manager->CreateCredential(again.GetAddressOf()));
    EXPECT_EQ(credential.Get(), again.Get());
    EXPECT_EQ(S_OK, manager->Load());

    // A second process on the same state loads the same identifier and certificate.
    const std::string expected = Hex(machineId) + " " + Hex(RawBytes(stored.Get(), eCred_CertHash));
    // The expected line is already a plain string, so everything this process holds can be
    // released before the child opens the same state.
    credential.SmartPtrRelease();
    again.SmartPtrRelease();
    manager.SmartPtrRelease();
    EXPECT_EQ(expected, LoadInChild(m_stateDir.Path()));
}

// The key size, digest and validity come from the default configuration, so without it creation
// must fail before anything is written or kept in memory.
TEST_F(CreationTest, WithoutDefaultConfigurationNothingIsCreated)
{
    auto manager = NewManager();
    ASSERT_TRUE(manager);
    SmartPtr<ICredential> credential;
    EXPECT_TRUE(FAILED(manager->CreateCredential(credential.GetAddressOf())));
    EXPECT_FALSE(credential);
    EXPECT_TRUE(m_trace->Contains("Failed to get the default configuration data", qltest::kError));
    EXPECT_FALSE(CStoreDb().CredentialBlob());
    EXPECT_EQ(E_FAIL, manager->GetCredential(credential.GetAddressOf()));
}

// Finding a stored credential is success for the caller although the manager traces it at error
// level. Comparing the whole stored bytes shows that nothing was written again, not even the same
// values.
TEST_F(CreationTest, ANewManagerUsesTheStoredCredentialInsteadOfMakingOne)
{
    CreateStoredCredential();
    CStoreDb db;
    const auto before = db.CredentialBlob();
    ASSERT_TRUE(before);

    auto manager = NewManager();
    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Default credential configuration data already present", qltest::kError));
    EXPECT_EQ(before, db.CredentialBlob());
    auto stored = db.StoredCredential();
    EXPECT_EQ(RawBytes(stored.Get(), eCred_CertHash),
              RawBytes(CredentialData(credential.Get()).Get(), eCred_CertHash));
}

// Another process stored the machine's credential after this one read the configurations:
// that one is used, not overwritten by a second identity.
TEST_F(CreationTest, ACredentialStoredMeanwhileByAnotherProcessIsKept)
{
    ASSERT_TRUE(CreateDefaultConfiguration());
    auto manager = NewManager();
    // This Load makes the manager read the configurations while none is stored. The child stores
    // its credential afterwards, so what this process read is out of date when CreateCredential
    // runs, and only a new look at the store can find the other one.
    ASSERT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, manager->Load());
    const std::string other = LoadInChild(m_stateDir.Path(), "create");
    CStoreDb db;
    const auto storedByOther = db.CredentialBlob();
    ASSERT_TRUE(storedByOther);

    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    // The stored bytes must be the child's, and the handed out object must carry the child's
    // identifier and hash. Either check alone would miss a manager that keeps its own credential
    // in memory.
    EXPECT_EQ(storedByOther, db.CredentialBlob());
    auto loaded = CredentialData(credential.Get());
    EXPECT_EQ(other, Hex(RawBytes(loaded.Get(), eCred_MachineID)) + " " +
                         Hex(RawBytes(loaded.Get(), eCred_CertHash)));
}

// A null output is refused with E_POINTER before there is any configuration, so the check does not
// depend on the state of the store.
TEST_F(CreationTest, NullOutParametersAreRefused)
{
    auto manager = NewManager();
    EXPECT_EQ(E_POINTER, manager->CreateCredential(nullptr));
    EXPECT_EQ(E_POINTER, manager->GetCredential(nullptr));
    EXPECT_EQ(E_POINTER, manager->GetStore(eStore_AuthTrust, nullptr));
}

// The private key and the wrap password never reach the store file in the clear.
TEST_F(CreationTest, SecretsAreNotInTheStoreFile)
{
    ASSERT_TRUE(CreateDefaultConfiguration());
    auto manager = NewManager();
    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    auto loaded = CredentialData(credential.Get());
    auto stored = CStoreDb().StoredCredential();

    // The secrets are taken in their decrypted form from the two collections, to be searched for
    // later in the raw bytes of the database.
    const Bytes rsaKey = Opened(loaded.Get(), eCred_PrivKey);
    const BYTE* p = rsaKey.data();
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaKey.size())));
    ASSERT_TRUE(key);
    unsigned char* pkcs8 = nullptr;
    // The same key is also written as PKCS #8, since a leak in that encoding would not contain the
    // first one's exact bytes at every length. EVP_PKEY2PKCS8 returns a new structure, freed once
    // it is encoded.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    ASSERT_NE(nullptr, info);
    // With a null output pointer OpenSSL allocates the buffer itself, so it is released with
    // OPENSSL_free after the copy.
    const int pkcs8Size = i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_GT(pkcs8Size, 0);
    const Bytes privateKeyInfo(pkcs8, pkcs8 + pkcs8Size);
    OPENSSL_free(pkcs8);
    const Bytes password = Opened(stored.Get(), eCred_PrivSymmKey);
    ASSERT_EQ(24u, password.size());

    credential.SmartPtrRelease();
    manager.SmartPtrRelease();
    Bytes file;
    // In write-ahead mode committed pages can still be in the -wal file, so both files are
    // searched. If that file does not exist, its stream yields nothing.
    for (const char* name : {"/registry.db", "/registry.db-wal"})
    {
        std::ifstream in(m_stateDir.Path() + name, std::ios::binary);
        file.insert(file.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto contains = [&file](const Bytes& needle)
    { return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end(); };
    // The search sees what is stored in the clear.
    ASSERT_TRUE(contains(RawBytes(stored.Get(), eCred_MachineID)));
    // SQLite may split a long value over several pages, and then a search for the whole value
    // finds nothing even if it is there. The run of 32 bytes from the middle, searched for below,
    // is far less likely to be divided.
    EXPECT_FALSE(contains(rsaKey));
    EXPECT_FALSE(contains(privateKeyInfo));
    EXPECT_FALSE(contains(password));
    // Nor any long run of the private key (its modulus-sized integers).
    EXPECT_FALSE(
        contains(Bytes(rsaKey.begin() + rsaKey.size() / 2, rsaKey.begin() + rsaKey.size() / 2 + 32)));
}

using LoadTest = CredentialManagerTest;

// A stored credential that does not load leaves no credential behind and is not replaced;
// the next call tries again.
TEST_F(LoadTest, AFailedLoadLeavesNoCredentialAndIsTriedAgain)
{
    struct Case
    {
        const char* name;
        // Gets both collections because a credential can be spoiled from either side: by its own
        // values or by the default parameters used to unwrap it.
        std::function<void(zbLib::KVC* stored, zbLib::KVC* defaults)> damage;
        const char* trace;
    };
    const Case cases[] = {
        {"creation time missing", [](zbLib::KVC* stored, zbLib::KVC*) { stored->Remove(eCred_CreationTime); },
         "Failed to get the creation time in the KVC"},
        // Digest type 3 changes the wrap's PRF: the stored key no longer unwraps.
        {"digest type changed", [](zbLib::KVC*, zbLib::KVC* defaults) { defaults->SetByte(3, 3); },
         "Failed to unwrap the private key from encrypted BER format"},
        {"wrap secret missing", [](zbLib::KVC* stored, zbLib::KVC*) { stored->Remove(eCred_PrivSymmKey); },
         "Failed to get the priv symm key data from the credential KVC data object"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Gives each case its own empty store, so no damage carries over to the next.
        qltest::CScopedStateDir stateDir;
        CreateStoredCredential();
        {
            // Everything in this block is released at its end, so the manager below has to read
            // the damaged values from the store and not from objects still in memory.
            auto configurations = ConfigurationManager();
            SmartPtr<IConfiguration> defaults;
            SmartPtr<IConfiguration> credentialConfiguration;
            ASSERT_EQ(S_OK, configurations->LoadConfiguration(rv::ql::eConfig_All));
            ASSERT_EQ(S_OK, configurations->GetConfiguration(1, defaults.GetAddressOf()));
            ASSERT_EQ(S_OK, configurations->GetConfiguration(2, credentialConfiguration.GetAddressOf()));
            SmartPtr<zbLib::KVC> defaultData;
            SmartPtr<zbLib::KVC> storedData;
            defaults->GetData(defaultData.GetAddressOf());
            credentialConfiguration->GetData(storedData.GetAddressOf());
            // The change is made in the collections that the configurations handed out, and the
            // two Save calls put it into the store. The credential is then complete in form but no
            // longer loads.
            c.damage(storedData.Get(), defaultData.Get());
            ASSERT_EQ(0, defaults->Save(0));
            ASSERT_EQ(0, credentialConfiguration->Save(0));
        }
        CStoreDb db;
        const auto before = db.CredentialBlob();

        auto manager = NewManager();
        // Kept so that the second Load can be compared with it. A manager that held on to the
        // half-loaded object would answer S_OK there.
        const HRESULT first = manager->Load();
        EXPECT_EQ(E_FAIL, first);
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError));
        SmartPtr<ICredential> credential;
        EXPECT_EQ(E_FAIL, manager->GetCredential(credential.GetAddressOf()));
        EXPECT_EQ(first, manager->Load()) << "the second load must fail again, not report a credential";
        // CreateCredential must not treat a credential that cannot be loaded as a missing one.
        // Making a new one would replace the machine's identity, so it fails and the stored bytes
        // stay as they were.
        EXPECT_EQ(E_FAIL, manager->CreateCredential(credential.GetAddressOf()));
        EXPECT_TRUE(m_trace->Contains("No credentials exist", qltest::kError));
        EXPECT_FALSE(credential);
        EXPECT_EQ(before, db.CredentialBlob()) << "a stored credential is never replaced";
    }
}

// Deletion goes by object identity. Before a load there is nothing to delete; another credential
// object is refused and the stored one stays; only the object handed out by GetCredential removes
// the stored data as well.
TEST_F(LoadTest, DeleteCredentialTakesOnlyTheManagersOwnObject)
{
    CreateStoredCredential();
    auto manager = NewManager();
    EXPECT_EQ(E_FAIL, manager->DeleteCredential(nullptr));
    EXPECT_TRUE(m_trace->Contains("No credentials exist", qltest::kError));
    ASSERT_EQ(S_OK, manager->Load());
    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));

    SmartPtr<ICredential> other;
    ASSERT_TRUE(CCredential::CreateInstance(other.GetAddressOf()));
    // Clearing first keeps the earlier "No credentials exist" out of the count below.
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, manager->DeleteCredential(other.Get()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
    CStoreDb db;
    EXPECT_TRUE(db.CredentialBlob());

    EXPECT_EQ(S_OK, manager->DeleteCredential(credential.Get()));
    EXPECT_FALSE(db.CredentialBlob());
    SmartPtr<ICredential> none;
    EXPECT_EQ(E_FAIL, manager->GetCredential(none.GetAddressOf()));
    // After the deletion the status is again that of a store with no credential, so a new one
    // could be created.
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, manager->Load());
}
using RenewalTest = CredentialManagerTest;

constexpr int64_t kDay = 24 * 60 * 60;
// Past the default validity of 10 years from now.
constexpr int64_t kPastValidity = (10 * 366 + 1) * kDay;

// OpenSSL allocates the encoding because der is null. An error gives a negative size, which
// std::max turns into an empty result.
Bytes SubjectOf(X509* x509)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509_NAME(X509_get_subject_name(x509), &der);
    Bytes bytes(der, der + std::max(size, 0));
    OPENSSL_free(der);
    return bytes;
}

// Certificate times are in UTC, hence timegm and not mktime.
int64_t UnixOf(const ASN1_TIME* time)
{
    struct tm tm = {};
    ASN1_TIME_to_tm(time, &tm);
    return static_cast<int64_t>(timegm(&tm));
}

// Renewal may replace the certificate, its hash and the creation time, and nothing else. The test
// takes the stored collection before and after, and the private key as loaded before, to prove
// both halves of that rule.
TEST_F(RenewalTest, AnExpiredCertificateIsRenewedWithTheSameKeysAndIdentifier)
{
    CreateStoredCredential();
    CStoreDb db;
    auto before = db.StoredCredential();
    ASSERT_TRUE(before);
    Bytes oldPrivateKey;
    {
        // The first manager is released with this block. Otherwise NewManager further down would
        // return the same object with its credential still loaded, and no renewal would take
        // place.
        auto manager = NewManager();
        ASSERT_EQ(S_OK, manager->Load());
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
        oldPrivateKey = Opened(CredentialData(credential.Get()).Get(), eCred_PrivKey);
    }
    // The certificate was still valid for that load, so a renewal traced later can only come from
    // the moved clock.
    EXPECT_FALSE(m_trace->Contains("after certificate expiry"));

    m_clock.AdvanceUtcSeconds(kPastValidity);
    auto manager = NewManager();
    ASSERT_EQ(S_OK, manager->Load());
    EXPECT_TRUE(m_trace->Contains("Updating credential configuration data after certificate expiry...",
                                  qltest::kInfo));
    auto after = db.StoredCredential();
    ASSERT_TRUE(after);
    EXPECT_EQ(KeysOf(before.Get()), KeysOf(after.Get()));
    // Compares the protected bytes and not the plaintexts, so these values are carried over as
    // they are.
    for (DWORD key : {eCred_MachineID, eCred_PrivSymmKey, eCred_PrivIV, eCred_Salt, eCred_EncPrivKey,
                      eCred_PubKey, eCred_CSR})
        EXPECT_EQ(RawBytes(before.Get(), key), RawBytes(after.Get(), key)) << "key 0x" << std::hex << key;
    EXPECT_EQ(m_clock.UtcSeconds(), UnixOf(TimeOf(after.Get(), eCred_CreationTime)));

    auto oldCertificate = ParseCertificate(Opened(before.Get(), eCred_Cert));
    const Bytes newDer = Opened(after.Get(), eCred_Cert);
    auto newCertificate = ParseCertificate(newDer);
    ASSERT_TRUE(oldCertificate && newCertificate);
    EXPECT_EQ(SubjectOf(oldCertificate.get()), SubjectOf(newCertificate.get()));
    // EVP_PKEY_eq returns 1 only for equal keys; other results can be zero or negative, so the
    // test asks for exactly 1.
    EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(oldCertificate.get()), X509_get0_pubkey(newCertificate.get())));
    // The new validity starts at the moment of renewal and not at the end of the old one.
    EXPECT_EQ(m_clock.UtcSeconds(), UnixOf(X509_get0_notBefore(newCertificate.get())));
    SmartPtr<zbLib::IMemory> digest;
    ASSERT_TRUE(rv::ql::utilities::CMessageDigest::GetDigest(
        rv::ql::utilities::eDigest_SHA1, MakeMemory(newDer).Get(), digest.GetAddressOf()));
    EXPECT_EQ(ToBytes(digest.Get()), RawBytes(after.Get(), eCred_CertHash));
    // Without this check a renewal that wrote the old certificate again would pass the hash
    // comparison above.
    EXPECT_NE(RawBytes(before.Get(), eCred_CertHash), RawBytes(after.Get(), eCred_CertHash));

    // The loaded credential is the renewed one over the same private key.
    SmartPtr<ICredential> credential;
    ASSERT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
    auto loaded = CredentialData(credential.Get());
    EXPECT_EQ(newDer, Opened(loaded.Get(), eCred_Cert));
    EXPECT_EQ(RawBytes(after.Get(), eCred_CertHash), RawBytes(loaded.Get(), eCred_CertHash));
    EXPECT_EQ(oldPrivateKey, Opened(loaded.Get(), eCred_PrivKey));

    // A process started afterwards (on the real clock) loads the renewed certificate.
    const std::string expected =
        Hex(RawBytes(after.Get(), eCred_MachineID)) + " " + Hex(RawBytes(after.Get(), eCred_CertHash));
    credential.SmartPtrRelease();
    manager.SmartPtrRelease();
    EXPECT_EQ(expected, LoadInChild(m_stateDir.Path()));
}

// Tests the limit to the second. A credential made on 14 May 2012 at 09:15:30 is still good on 14
// May 2022 at 09:15:30 and is renewed at 09:15:31. One made on 29 February 2012 runs until 1 March
// 2022, the same rule the certificate's own dates follow.
TEST_F(RenewalTest, RenewsOnlyOnceTheExpiryHasPassed)
{
    struct Case
    {
        const char* name;
        // Year, month, day, hour, minute and second, in the order of SetClock's arguments.
        WORD created[6];
        WORD loaded[6];
        bool renews;
    };
    const Case cases[] = {
        {"at the expiry", {2012, 5, 14, 9, 15, 30}, {2022, 5, 14, 9, 15, 30}, false},
        {"one second later", {2012, 5, 14, 9, 15, 30}, {2022, 5, 14, 9, 15, 31}, true},
        {"29 February ends on 1 March", {2012, 2, 29, 12, 0, 0}, {2022, 3, 1, 12, 0, 0}, false},
        {"after 1 March", {2012, 2, 29, 12, 0, 0}, {2022, 3, 1, 12, 0, 1}, true},
        {"a year early", {2012, 5, 14, 9, 15, 30}, {2021, 5, 14, 9, 15, 31}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qltest::CScopedStateDir stateDir;
        SetClock(c.created[0], c.created[1], c.created[2], c.created[3], c.created[4], c.created[5]);
        // Read after the clock was set and before it moves again, so it is the creation time to be
        // found if no renewal happens.
        const int64_t createdAt = m_clock.UtcSeconds();
        CreateStoredCredential();
        SetClock(c.loaded[0], c.loaded[1], c.loaded[2], c.loaded[3], c.loaded[4], c.loaded[5]);
        auto manager = NewManager();
        ASSERT_EQ(S_OK, manager->Load());
        auto stored = CStoreDb().StoredCredential();
        // The stored creation time tells the two outcomes apart: a renewal sets it to the time of
        // the load, and otherwise it keeps the time of creation.
        EXPECT_EQ(c.renews ? m_clock.UtcSeconds() : createdAt,
                  UnixOf(TimeOf(stored.Get(), eCred_CreationTime)));
    }
}

// Expiry is checked only when a credential is read from the store. While the manager holds one,
// Load answers S_OK without looking at the date, so a process that runs on past the expiry keeps
// its certificate until a new manager loads it.
TEST_F(RenewalTest, ALoadedCredentialIsNotRenewedByLaterLoads)
{
    CreateStoredCredential();
    auto manager = NewManager();
    ASSERT_EQ(S_OK, manager->Load());
    const auto before = CStoreDb().CredentialBlob();
    m_clock.AdvanceUtcSeconds(kPastValidity);
    EXPECT_EQ(S_OK, manager->Load());
    EXPECT_EQ(before, CStoreDb().CredentialBlob());
    EXPECT_FALSE(m_trace->Contains("after certificate expiry"));
}

class SaveFaultTest : public CredentialManagerTest, public ::testing::WithParamInterface<CSaveFault>
{
};
using CreationSaveFaultTest = SaveFaultTest;
using RenewalSaveFaultTest = SaveFaultTest;

// Checks that a failed save leaves no trace in any place a credential could remain: the output
// pointer, the store, the manager and the configuration held in memory. The same manager must then
// succeed once the fault is gone.
TEST_P(CreationSaveFaultTest, AFailedCreationLeavesNothingAndTheNextOneWorks)
{
    ASSERT_TRUE(CreateDefaultConfiguration());
    auto manager = NewManager();
    // Placed after the default configuration was stored, so the first write it can meet is that of
    // the credential.
    ASSERT_TRUE(InjectFault(GetParam()));

    SmartPtr<ICredential> credential;
    EXPECT_EQ(E_FAIL, manager->CreateCredential(credential.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Failed to save the credential configuration data", qltest::kError));
    EXPECT_FALSE(credential);
    EXPECT_FALSE(CStoreDb().CredentialBlob());
    EXPECT_EQ(E_FAIL, manager->GetCredential(credential.GetAddressOf()));
    {
        // Nor a half-made configuration 2 in memory.
        auto configurations = ConfigurationManager();
        SmartPtr<IConfiguration> leftover;
        EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED,
                  configurations->GetConfiguration(2, leftover.GetAddressOf()));
    }
    // The status is that of an empty store, not a failed load, so the failed attempt does not look
    // like a damaged credential.
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, manager->Load());

    ASSERT_TRUE(RemoveFault());
    // The manager was not replaced in between, which shows that the failure left nothing in it to
    // block a second attempt.
    ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    auto stored = CStoreDb().StoredCredential();
    ASSERT_TRUE(stored);
    const std::string expected =
        Hex(RawBytes(stored.Get(), eCred_MachineID)) + " " + Hex(RawBytes(stored.Get(), eCred_CertHash));
    EXPECT_EQ(RawBytes(stored.Get(), eCred_CertHash),
              RawBytes(CredentialData(credential.Get()).Get(), eCred_CertHash));
    credential.SmartPtrRelease();
    manager.SmartPtrRelease();
    EXPECT_EQ(expected, LoadInChild(m_stateDir.Path()));
}

TEST_P(RenewalSaveFaultTest, AFailedRenewalKeepsTheStoredCredentialAndIsTriedAgain)
{
    CreateStoredCredential();
    CStoreDb db;
    const auto before = db.CredentialBlob();
    ASSERT_TRUE(before);
    // Read before the fault and the renewal, as the reference for the old creation time,
    // certificate and hash.
    auto oldCollection = db.StoredCredential();
    ASSERT_TRUE(InjectFault(GetParam()));

    m_clock.AdvanceUtcSeconds(kPastValidity);
    {
        auto manager = NewManager();
        // The load as a whole fails when the renewed certificate cannot be saved. The manager does
        // not fall back to the expired one, and GetCredential has nothing to give.
        EXPECT_EQ(E_FAIL, manager->Load());
        EXPECT_TRUE(m_trace->Contains("Failed to save the credential configuration data", qltest::kError));
        SmartPtr<ICredential> credential;
        EXPECT_EQ(E_FAIL, manager->GetCredential(credential.GetAddressOf()));
        // Compares all stored bytes, so a save that wrote some values before it failed would be
        // noticed.
        EXPECT_EQ(before, db.CredentialBlob());
        {
            // The collection in memory keeps the old creation time with the old certificate.
            auto configurations = ConfigurationManager();
            SmartPtr<IConfiguration> configuration;
            ASSERT_EQ(S_OK, configurations->GetConfiguration(2, configuration.GetAddressOf()));
            SmartPtr<zbLib::KVC> data;
            ASSERT_EQ(S_OK, configuration->GetData(data.GetAddressOf()));
            EXPECT_EQ(UnixOf(TimeOf(oldCollection.Get(), eCred_CreationTime)),
                      UnixOf(TimeOf(data.Get(), eCred_CreationTime)));
            EXPECT_EQ(RawBytes(oldCollection.Get(), eCred_Cert), RawBytes(data.Get(), eCred_Cert));
        }
        // The next load renews again rather than reporting a credential.
        EXPECT_EQ(E_FAIL, manager->Load());
        // One line for each of the two loads, which shows that the second began a renewal of its
        // own.
        EXPECT_EQ(2u, m_trace->Count("after certificate expiry...", qltest::kInfo));
    }

    // Still loadable as it was.
    m_clock.AdvanceUtcSeconds(-kPastValidity);
    {
        // The fault is still in place. With the clock back inside the validity no save is needed,
        // so the load succeeds and proves that the stored credential was not harmed.
        auto manager = NewManager();
        ASSERT_EQ(S_OK, manager->Load());
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
        EXPECT_EQ(RawBytes(oldCollection.Get(), eCred_CertHash),
                  RawBytes(CredentialData(credential.Get()).Get(), eCred_CertHash));
    }

    // Without the fault the renewal goes through.
    ASSERT_TRUE(RemoveFault());
    // The clock passes the expiry a second time, now with writes allowed. The previous manager is
    // gone, so this load reads the store and renews.
    m_clock.AdvanceUtcSeconds(kPastValidity);
    auto manager = NewManager();
    ASSERT_EQ(S_OK, manager->Load());
    auto after = db.StoredCredential();
    EXPECT_EQ(m_clock.UtcSeconds(), UnixOf(TimeOf(after.Get(), eCred_CreationTime)));
    EXPECT_NE(RawBytes(oldCollection.Get(), eCred_CertHash), RawBytes(after.Get(), eCred_CertHash));
}

// Test names may not contain spaces, so "key write" becomes "key_write".
std::string FaultName(const ::testing::TestParamInfo<CSaveFault>& info)
{
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Leaves out the update fault. A first save only inserts, so that trigger would never fire, the
// creation would succeed and the test would wrongly expect a failure.
std::vector<CSaveFault> CreationFaults()
{
    std::vector<CSaveFault> faults;
    std::copy_if(std::begin(kSaveFaults), std::end(kSaveFaults), std::back_inserter(faults),
                 [](const CSaveFault& fault) { return fault.hitsCreation; });
    return faults;
}

INSTANTIATE_TEST_SUITE_P(EachStoreWrite, CreationSaveFaultTest, ::testing::ValuesIn(CreationFaults()),
                         FaultName);
// Renewal takes the whole table, the update fault included.
INSTANTIATE_TEST_SUITE_P(EachStoreWrite, RenewalSaveFaultTest, ::testing::ValuesIn(kSaveFaults), FaultName);

using StoreTest = CredentialManagerTest;

// Covers a store from the time before setup until it takes its first entry. A store can be had
// without any Load, but not before the default configuration exists.
TEST_F(StoreTest, GetStoreHandsOutTheTwoStores)
{
    // Before the first setup nothing at all is stored and nothing can be: no store is
    // handed out, and none is kept that would stand in the way once there is.
    auto manager = NewManager();
    SmartPtr<IBrxBase> trust;
    EXPECT_EQ(E_POINTER, manager->GetStore(eStore_AuthTrust, trust.GetAddressOf()));
    EXPECT_FALSE(trust);

    // Also before any Load, with the store's own list not stored yet.
    ASSERT_TRUE(CreateDefaultConfiguration());
    ASSERT_EQ(S_OK, manager->GetStore(eStore_AuthTrust, trust.GetAddressOf()));
    // An empty list is the normal state after setup, so it is traced as information and the store
    // is still handed out.
    EXPECT_TRUE(m_trace->Contains("Authorization trust store not loaded", qltest::kInfo));
    SmartPtr<IAuthTrustStore> trustStore;
    ASSERT_TRUE(BRX_SUCCEEDED(trustStore.QueryFrom(trust.Get())));
    SmartPtr<IBrxBase> sessions;
    ASSERT_EQ(S_OK, manager->GetStore(eStore_SessionCache, sessions.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Session Cache store not loaded", qltest::kInfo));
    SmartPtr<ISessionCacheStore> sessionStore;
    ASSERT_TRUE(BRX_SUCCEEDED(sessionStore.QueryFrom(sessions.Get())));

    SmartPtr<IBrxBase> again;
    // The manager keeps the store it made, so both calls give the same object and its users share
    // one list.
    ASSERT_EQ(S_OK, manager->GetStore(eStore_AuthTrust, again.GetAddressOf()));
    EXPECT_EQ(trust.Get(), again.Get());
    // The variable held the trust store before this call. It must be empty afterwards, so a caller
    // who ignores the status does not go on with the wrong store.
    EXPECT_EQ(E_INVALIDARG, manager->GetStore(static_cast<StoreType>(3), again.GetAddressOf()));
    EXPECT_FALSE(again);

    // The store works: what it takes is stored.
    const Bytes id(16, 0x11);
    const Bytes hash(20, 0x22);
    ASSERT_EQ(S_OK, trustStore->Add(0x0000AABBCCDDEEFFull, MakeMemory(id).Get(), MakeMemory(hash).Get()));
    EXPECT_EQ(S_OK, trustStore->Find(MakeMemory(id).Get(), MakeMemory(hash).Get()));
}

// Dropping a store ends the manager's hold on the object but leaves its stored entries alone. The
// entry added here has to be found again through the next store object.
TEST_F(StoreTest, DeleteStoreDropsOnlyTheManagersOwnStore)
{
    ASSERT_TRUE(CreateDefaultConfiguration());
    auto manager = NewManager();
    SmartPtr<IBrxBase> trust;
    SmartPtr<IBrxBase> sessions;
    ASSERT_EQ(S_OK, manager->GetStore(eStore_AuthTrust, trust.GetAddressOf()));
    ASSERT_EQ(S_OK, manager->GetStore(eStore_SessionCache, sessions.GetAddressOf()));
    SmartPtr<IAuthTrustStore> trustStore;
    ASSERT_TRUE(BRX_SUCCEEDED(trustStore.QueryFrom(trust.Get())));
    const Bytes id(16, 0x33);
    const Bytes hash(20, 0x44);
    ASSERT_EQ(S_OK, trustStore->Add(0x0000010203040506ull, MakeMemory(id).Get(), MakeMemory(hash).Get()));

    // The refusals come first and must leave both stores in place: a null pointer, a store of the
    // other kind in each direction, a trust store the manager did not make, and an unknown type.
    // The deletions that follow succeed only if none of them took effect.
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(eStore_AuthTrust, nullptr));
    EXPECT_TRUE(m_trace->Contains("Input store pointer is NULL", qltest::kInfo));
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(eStore_AuthTrust, sessions.Get()));
    EXPECT_TRUE(m_trace->Contains("QI for IAuthTrustStore failed", qltest::kInfo));
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(eStore_SessionCache, trust.Get()));
    EXPECT_TRUE(m_trace->Contains("QI for ISessionCacheStore failed", qltest::kInfo));
    SmartPtr<IAuthTrustStore> stranger;
    ASSERT_TRUE(CAuthTrustStore::CreateInstance(stranger.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(eStore_AuthTrust, stranger.Get()));
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(static_cast<StoreType>(0), trust.Get()));

    EXPECT_EQ(S_OK, manager->DeleteStore(eStore_AuthTrust, trust.Get()));
    // The pointer is still valid, but the manager no longer has a store, so a second deletion is
    // an error.
    EXPECT_EQ(E_INVALIDARG, manager->DeleteStore(eStore_AuthTrust, trust.Get()));
    EXPECT_TRUE(m_trace->Contains("No Auth store exists", qltest::kError));
    EXPECT_EQ(S_OK, manager->DeleteStore(eStore_SessionCache, sessions.Get()));
    EXPECT_TRUE(FAILED(manager->DeleteStore(eStore_SessionCache, sessions.Get())));

    // The next store is a new object loaded from what was stored.
    SmartPtr<IBrxBase> fresh;
    ASSERT_EQ(S_OK, manager->GetStore(eStore_AuthTrust, fresh.GetAddressOf()));
    // The old object is still held by trust, so its address cannot have been used again and a
    // different pointer proves a new object.
    EXPECT_NE(trust.Get(), fresh.Get());
    SmartPtr<IAuthTrustStore> freshStore;
    ASSERT_TRUE(BRX_SUCCEEDED(freshStore.QueryFrom(fresh.Get())));
    // Found in an object to which nothing was added, so the entry was loaded from the store.
    EXPECT_EQ(S_OK, freshStore->Find(MakeMemory(id).Get(), MakeMemory(hash).Get()));
    SmartPtr<IBrxBase> freshSessions;
    ASSERT_EQ(S_OK, manager->GetStore(eStore_SessionCache, freshSessions.GetAddressOf()));
    EXPECT_NE(sessions.Get(), freshSessions.Get());
}

TEST_F(StoreTest, TheManagerAnswersItsIdentifiers)
{
    auto manager = NewManager();
    ASSERT_TRUE(manager);
    SmartPtr<IBrxBase> base;
    EXPECT_EQ(BRX_S_OK, manager->QueryInterface(IBrxBase::IID, base.GetVoidAddressOf()));
    SmartPtr<IAuthTrustStore> notIt;
    // A store's identifier is refused by the manager, so stores can be reached only through
    // GetStore.
    EXPECT_EQ(BRX_E_NOINTERFACE, manager->QueryInterface(IAuthTrustStore::IID, notIt.GetVoidAddressOf()));
    // One manager per process while it is held.
    auto second = NewManager();
    // Tests that need a manager with nothing loaded must therefore release every reference to the
    // previous one first.
    EXPECT_EQ(manager.Get(), second.Get());
}

// The second process of the two-process tests.
TEST(CredentialManagerChild, Run)
{
    // A plain TEST without the fixture, so the child keeps its parent's state directory and runs
    // on the real clock. In an ordinary run the variable is not set and the test is skipped.
    const char* action = std::getenv(kChildAction);
    if (action == nullptr || *action == '\0')
        GTEST_SKIP() << "runs only as the child process of the two-process tests";
    auto manager = NewManager();
    ASSERT_TRUE(manager);
    SmartPtr<ICredential> credential;
    // "create" goes through CreateCredential and may make the credential; "load" must find a
    // stored one.
    if (std::string(action) == "create")
    {
        ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    }
    else
    {
        // An unknown action fails the test here, before any output is written, and the parent then
        // reports "child failed".
        ASSERT_STREQ("load", action);
        ASSERT_EQ(S_OK, manager->Load());
        ASSERT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
    }
    auto loaded = CredentialData(credential.Get());
    std::ofstream out(std::getenv(kChildOut));
    // The identifier, one space, then the certificate hash: the parent builds its expected line in
    // the same order and compares the texts.
    out << Hex(RawBytes(loaded.Get(), eCred_MachineID)) << " " << Hex(RawBytes(loaded.Get(), eCred_CertHash))
        << "\n";
}
} // namespace
