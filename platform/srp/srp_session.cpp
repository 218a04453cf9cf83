#include "platform/srp/srp_session.h"

namespace srp
{
SrpResult SSessionInputs::Begin(std::size_t groupIndex, OSSL_LIB_CTX* libraryContext) noexcept
{
    library = libraryContext;
    return GetSharedGroupNumbers(groupIndex, group);
}

SrpResult SSessionInputs::SetUser(std::string_view name) noexcept
{
    return Guarded(
        [&]
        {
            user.assign(name);
            return SrpResult::Ok;
        });
}

SrpResult SSessionInputs::SetPassword(std::string_view text) noexcept
{
    return Guarded(
        [&]
        {
            std::span<const uint8_t> bytes = AsBytes(text);
            SecretBytes copy(bytes.begin(), bytes.end());
            password.swap(copy);
            hasPassword = true;
            return SrpResult::Ok;
        });
}

SrpResult SSessionInputs::SetSalt(std::span<const uint8_t> bytes) noexcept
{
    return Guarded(
        [&]
        {
            salt.assign(bytes.begin(), bytes.end());
            hasSalt = true;
            return SrpResult::Ok;
        });
}

SrpResult SSessionInputs::SetForcedSecret(std::span<const uint8_t> secret) noexcept
{
    if (secret.empty())
        return SrpResult::BadValue;
    return Guarded(
        [&]
        {
            SecretBytes copy(secret.begin(), secret.end());
            forcedSecret.swap(copy);
            return SrpResult::Ok;
        });
}

SrpResult SSessionInputs::CopyKey(std::vector<uint8_t>& out) const noexcept
{
    return Guarded(
        [&]
        {
            out.assign(key.begin(), key.end());
            return SrpResult::Ok;
        });
}

void SSessionInputs::WipeSecrets() noexcept
{
    Wipe(password);
    Wipe(forcedSecret);
    Wipe(key);
}
} // namespace srp
