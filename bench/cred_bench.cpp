// Machine credential creation (key pair, request, self-signed certificate) against the same
// work done by one `openssl req -x509 -newkey rsa:N` run per credential.
//
//     cred_bench [iterations-1024 [iterations-2048]]
//
// Prints the mean time of each side and their ratio (component / openssl).
#include "cred/asym_key_pair.h"
#include "cred/certificate.h"
#include "cred/certificate_signing_request.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "platform/win/clock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace
{
using namespace rv::ql::cred;
using Clock = std::chrono::steady_clock;

bool MakeCredential(DWORD keySize)
{
    rv::SmartPtr<zbLib::KVC> parameters;
    if (BRX_FAILED(zbLib::CreateKVC(parameters.GetAddressOf())))
        return false;
    CCredentialParameters values;
    values.keySize = keySize;
    values.digestAlgorithmType = 3;
    const BYTE id[kMachineIdSize] = {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x71, 0x60,
                                     0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    if (!values.WriteTo(parameters.Get()) || !parameters->SetMemory(eCred_MachineID, id, sizeof(id)) ||
        !parameters->SetSystemTime(eCred_CreationTime, now))
        return false;

    rv::SmartPtr<IAsymKeyPair> pair;
    rv::SmartPtr<ICertificateSigningRequest> request;
    rv::SmartPtr<ICertificate> certificate;
    if (!CAsymKeyPair::CreateInstance(pair.GetAddressOf()) ||
        !CCertificateSigningRequest::CreateInstance(request.GetAddressOf()) ||
        !CCertificate::CreateInstance(certificate.GetAddressOf()))
        return false;
    rv::SmartPtr<zbLib::IMemory> der;
    return pair->Create(parameters.Get()) == S_OK && request->Create(parameters.Get(), pair.Get()) == S_OK &&
           certificate->Create(parameters.Get(), pair.Get(), request.Get()) == S_OK &&
           certificate->GetRawData(1, der.GetAddressOf()) == S_OK;
}

bool RunOpenssl(DWORD keySize)
{
    const std::string key = "rsa:" + std::to_string(keySize);
    std::vector<std::string> args = {
        "openssl", "req",       "-x509",  "-newkey",   key,     "-nodes",
        "-keyout", "/dev/null", "-out",   "/dev/null", "-subj", "/CN={0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",
        "-days",   "3650",      "-sha256"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its progress dots go to /dev/null, not into the results.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class F> double MeanMilliseconds(int iterations, F work)
{
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i)
        if (!work())
            return -1.0;
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    return elapsed.count() / iterations;
}
} // namespace

int main(int argc, char** argv)
{
    const int iterations[] = {argc > 1 ? std::atoi(argv[1]) : 60, argc > 2 ? std::atoi(argv[2]) : 20};
    const DWORD sizes[] = {1024, 2048};
    int failures = 0;
    for (int i = 0; i < 2; ++i)
    {
        const DWORD bits = sizes[i];
        const int n = iterations[i] > 0 ? iterations[i] : 1;
        // Alternate the two sides in rounds, so that drift in machine load hits both alike.
        double ours = 0;
        double theirs = 0;
        const int rounds = 4;
        const int perRound = (n + rounds - 1) / rounds;
        for (int r = 0; r < rounds; ++r)
        {
            const double a = MeanMilliseconds(perRound, [bits] { return MakeCredential(bits); });
            const double b = MeanMilliseconds(perRound, [bits] { return RunOpenssl(bits); });
            if (a < 0 || b < 0)
            {
                std::fprintf(stderr, "rsa:%u: %s failed\n", bits,
                             a < 0 ? "credential creation" : "openssl req");
                return 2;
            }
            ours += a / rounds;
            theirs += b / rounds;
        }
        const double ratio = ours / theirs;
        std::printf("rsa:%u  component %.2f ms  openssl req %.2f ms  ratio %.3f%s\n", bits, ours, theirs,
                    ratio, ratio > 1.2 ? "  (above 1.2)" : "");
        if (ratio > 1.2)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
