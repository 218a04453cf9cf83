// One full SRP-6a exchange, both sides, with qlsrp and with OpenSSL's SRP arithmetic, for the
// 1024-, 2048- and 3072-bit groups; prints "<measure> ratio <x>", qlsrp's median time over
// OpenSSL's, for each group. OpenSSL's SRP functions run twice: as they come, where several
// exponentiations on secrets take the faster variable-time paths, and with every secret flagged
// BN_FLG_CONSTTIME, which makes them do what qlsrp does. The runs are interleaved and repeated,
// so that load from elsewhere on the machine falls on all of them alike.
// OpenSSL deprecates its SRP functions in 3.0; they serve here as the yardstick only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/srp/srp_client.h"
#include "platform/srp/srp_server.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <memory>
#include <openssl/bn.h>
#include <openssl/srp.h>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "password123";

struct BenchGroup
{
    std::size_t index;
    const char* openSslId;
};

constexpr BenchGroup kGroups[] = {{4, "1024"}, {8, "2048"}, {9, "3072"}};

void QlSrpExchange(benchmark::State& state, std::size_t group)
{
    const std::size_t index = kGroups[group].index;
    for (auto _ : state)
    {
        srp::CSrpServer server;
        srp::CSrpClient client;
        std::vector<uint8_t> salt;
        std::vector<uint8_t> publicA;
        std::vector<uint8_t> publicB;
        std::vector<uint8_t> m1;
        std::vector<uint8_t> m2;
        std::vector<uint8_t> key;
        bool ok =
            server.Init(index) == srp::SrpResult::Ok && server.SetUser(kUser) == srp::SrpResult::Ok &&
            server.SetPassword(kPassword) == srp::SrpResult::Ok &&
            server.GenerateSalt(16, salt) == srp::SrpResult::Ok &&
            server.ComputeB(publicB) == srp::SrpResult::Ok && client.Init(index) == srp::SrpResult::Ok &&
            client.SetUser(kUser) == srp::SrpResult::Ok &&
            client.SetPassword(kPassword) == srp::SrpResult::Ok &&
            client.SetSalt(salt) == srp::SrpResult::Ok && client.ComputeA(publicA) == srp::SrpResult::Ok &&
            client.ComputeProof(publicB, m1) == srp::SrpResult::Ok &&
            server.VerifyClientProof(publicA, m1, m2) == srp::SrpResult::Ok &&
            client.VerifyServerProof(m2) == srp::SrpResult::Ok && client.GetKey(key) == srp::SrpResult::Ok;
        if (!ok)
        {
            state.SkipWithError("exchange failed");
            return;
        }
        benchmark::DoNotOptimize(key.data());
    }
}

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

Bignum Own(BIGNUM* value)
{
    return Bignum(value, &BN_clear_free);
}

// The same arithmetic through OpenSSL; the hashes for K, M1 and M2 are left out, being cheap.
void OpenSslExchange(benchmark::State& state, std::size_t groupIndex, bool constantTime)
{
    auto secret = [constantTime](const Bignum& value)
    {
        if (constantTime && value)
            BN_set_flags(value.get(), BN_FLG_CONSTTIME);
    };
    const SRP_gN* group = SRP_get_default_gN(kGroups[groupIndex].openSslId);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    for (auto _ : state)
    {
        Bignum salt = Own(BN_new());
        Bignum a = Own(BN_new());
        Bignum b = Own(BN_new());
        Bignum v = Own(BN_new());
        BN_rand(salt.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        secret(a);
        secret(b);
        secret(v);
        Bignum serverX = Own(SRP_Calc_x(salt.get(), kUser, kPassword));
        secret(serverX);
        BN_mod_exp(v.get(), group->g, serverX.get(), group->N, context.get());
        Bignum publicB = Own(SRP_Calc_B(b.get(), group->N, group->g, v.get()));
        Bignum publicA = Own(SRP_Calc_A(a.get(), group->N, group->g));
        Bignum clientU = Own(SRP_Calc_u(publicA.get(), publicB.get(), group->N));
        Bignum clientX = Own(SRP_Calc_x(salt.get(), kUser, kPassword));
        secret(clientX);
        Bignum clientS = Own(
            SRP_Calc_client_key(group->N, publicB.get(), group->g, clientX.get(), a.get(), clientU.get()));
        Bignum serverU = Own(SRP_Calc_u(publicA.get(), publicB.get(), group->N));
        Bignum serverS = Own(SRP_Calc_server_key(publicA.get(), v.get(), serverU.get(), b.get(), group->N));
        if (!clientS || !serverS || BN_cmp(clientS.get(), serverS.get()) != 0)
        {
            state.SkipWithError("exchange failed");
            return;
        }
        benchmark::DoNotOptimize(clientS.get());
    }
}

std::string RunName(std::string_view side, std::size_t group)
{
    return std::string(side) + "/" + kGroups[group].openSslId;
}

void RegisterExchanges()
{
    for (std::size_t group = 0; group < std::size(kGroups); ++group)
    {
        benchmark::RegisterBenchmark(RunName("QlSrpExchange", group).c_str(), QlSrpExchange, group)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(RunName("OpenSslExchange", group).c_str(), OpenSslExchange, group, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(RunName("OpenSslConstTimeExchange", group).c_str(), OpenSslExchange,
                                     group, true)
            ->Unit(benchmark::kMillisecond);
    }
}

// The console output, plus the median time per exchange of each benchmark for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            // One run without repetitions, the median aggregate with them.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    void PrintRatios() const
    {
        for (std::size_t i = 0; i < std::size(kGroups); ++i)
        {
            auto ours = m_times.find(RunName("QlSrpExchange", i));
            if (ours == m_times.end())
                continue;
            for (const char* reference : {"OpenSslExchange", "OpenSslConstTimeExchange"})
            {
                auto theirs = m_times.find(RunName(reference, i));
                if (theirs == m_times.end() || theirs->second <= 0)
                    continue;
                std::printf("srp exchange group %zu (%s bits) qlsrp/%s ratio %.2f  (%.3f ms / %.3f ms)\n",
                            kGroups[i].index, kGroups[i].openSslId, reference, ours->second / theirs->second,
                            ours->second, theirs->second);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};
} // namespace

int main(int argc, char** argv)
{
    // Defaults first, so that the same flags on the command line win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& flag : defaults)
        args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RegisterExchanges();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
