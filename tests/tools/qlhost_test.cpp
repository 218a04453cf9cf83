// qlhost: its command line, its JSON lines and its words for codes, and the program itself on
// the paths that end before discovery starts.
#include "qlmod/result_codes.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/common/json_text.h"
#include "tools/common/mac_text.h"
#include "tools/common/memory_text.h"
#include "tools/qlhost/async_request.h"
#include "tools/qlhost/host_arguments.h"
#include "tools/qlhost/host_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
using qlhost::Arguments;

struct ArgumentCase
{
    std::vector<const char*> argv;
    bool ok;
    const char* error; // a fragment of the message, when not ok
};

void ExpectParse(const ArgumentCase& c)
{
    std::vector<const char*> argv = {"qlhost"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    Arguments parsed;
    std::string error;
    const bool ok = qlhost::ParseArguments(static_cast<int>(argv.size()), argv.data(), parsed, error);
    std::string line;
    for (const char* a : c.argv)
        line += std::string(a) + " ";
    EXPECT_EQ(c.ok, ok) << line << error;
    if (!c.ok)
    {
        EXPECT_NE(std::string::npos, error.find(c.error)) << line << ": " << error;
    }
}

TEST(QlhostArguments, ParsesTheDiscoverCommandAndRefusesAnythingElse)
{
    const ArgumentCase cases[] = {
        {{"discover"}, true, ""},
        {{"--library", "/x/libqlmod.so", "discover", "--adapter", "eth1", "--advertise", "--timeout", "3"},
         true,
         ""},
        {{"discover", "--adapter=eth1", "--timeout=4294967295", "--json"}, true, ""},
        {{"--help"}, true, ""},
        {{"discover", "-h"}, true, ""},
        {{}, false, "no command given"},
        {{"pair"}, false, "unknown command pair"},
        {{"--verbose", "discover"}, false, "unknown option --verbose"},
        {{"discover", "--adapter"}, false, "--adapter needs a value"},
        {{"discover", "--adapter="}, false, "--adapter needs a name"},
        {{"discover", "--timeout", "0"}, false, "--timeout takes a whole number"},
        {{"discover", "--timeout", "-5"}, false, "--timeout takes a whole number"},
        {{"discover", "--timeout", "4294967296"}, false, "--timeout takes a whole number"},
        {{"discover", "--timeout", "3s"}, false, "--timeout takes a whole number"},
        {{"discover", "eth0"}, false, "unknown argument eth0 for discover"},
        {{"discover", "--library"}, false, "--library needs a value"},
    };
    for (const ArgumentCase& c : cases)
        ExpectParse(c);

    const char* full[] = {"qlhost", "--library",   "/x/libqlmod.so", "discover", "--adapter",
                          "eth1",   "--advertise", "--timeout",      "3",        "--json"};
    Arguments parsed;
    std::string error;
    ASSERT_TRUE(qlhost::ParseArguments(10, full, parsed, error));
    EXPECT_EQ(Arguments::Command::Discover, parsed.command);
    EXPECT_EQ("/x/libqlmod.so", parsed.library);
    EXPECT_EQ("eth1", parsed.discover.adapter);
    EXPECT_TRUE(parsed.discover.advertise);
    EXPECT_TRUE(parsed.discover.json);
    ASSERT_TRUE(parsed.discover.timeout.has_value());
    EXPECT_EQ(3u, *parsed.discover.timeout);

    const char* bare[] = {"qlhost", "discover"};
    ASSERT_TRUE(qlhost::ParseArguments(2, bare, parsed, error));
    EXPECT_FALSE(parsed.discover.timeout.has_value()) << "the component's own default then applies";
    EXPECT_FALSE(parsed.discover.advertise);
    EXPECT_TRUE(parsed.discover.adapter.empty());
}

TEST(QlhostJson, StringsStayValidJsonWhateverThePeerSent)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"quote \" and \\ back", "\"quote \\\" and \\\\ back\""},
        {"line\nreturn\rtab\t", "\"line\\nreturn\\rtab\\t\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"del\x7F", "\"del\\u007f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\""},
        // Invalid UTF-8: a lone continuation, an overlong slash, a surrogate, a cut sequence.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, qltools::JsonString(c.in));

    const std::string line = qltools::CJsonLine()
                                 .Add("event", "node_discovered")
                                 .Add("ips", std::vector<std::string>{"10.0.0.1", "10.0.0.2"})
                                 .Add("node_class", uint64_t{1})
                                 .Add("trusted", true)
                                 .Line();
    EXPECT_EQ("{\"event\":\"node_discovered\",\"ips\":[\"10.0.0.1\",\"10.0.0.2\"],\"node_class\":1,"
              "\"trusted\":true}\n",
              line);
    EXPECT_EQ("{}\n", qltools::CJsonLine().Line());
}

TEST(QlhostText, MacsIdentifiersAndCodesInTheirUsualForms)
{
    EXPECT_EQ("02:51:4c:00:00:0a", qltools::FormatMac(0x02514C00000Aull));
    EXPECT_EQ("ff:ff:ff:ff:ff:ff", qltools::FormatMac(0xFFFFFFFFFFFFull));
    const GUID id = {0x36A41398, 0x3473, 0x4340, {0xB8, 0x7D, 0x22, 0x37, 0x94, 0x83, 0x9F, 0x6E}};
    EXPECT_EQ("{36A41398-3473-4340-B87D-223794839F6E}", qltools::GuidText(id));
    const BYTE bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ("00ab7f", qltools::HexBytes(bytes, 3));
    EXPECT_EQ("0x800705B4", qlhost::CodeText(0x800705B4u));
    EXPECT_EQ("discovery timed out", qlhost::CodeInWords(MakeHresult(0x800705B4)));
    EXPECT_EQ("discovery was stopped", qlhost::CodeInWords(MakeHresult(0x800704C7)));
    EXPECT_EQ("the port is in use", qlhost::CodeInWords(MakeHresult(0x80072740)));
    EXPECT_EQ("system error 1234", qlhost::CodeInWords(MakeHresult(0x800704D2)));
    EXPECT_EQ("failure 0x80123456", qlhost::CodeInWords(MakeHresult(0x80123456)));
    EXPECT_EQ("caf\xC3\xA9 \xF0\x9F\x94\x91", qlhost::WideToUtf8(L"caf\u00e9 \U0001F511"));
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ("a\xEF\xBF\xBD", qlhost::WideToUtf8(surrogate));
}

// qlhost as a user runs it, on the paths that end before discovery starts.
class QlhostProgram : public ::testing::Test
{
protected:
    qltest::ProgramResult Run(std::vector<std::string> args, const std::string& input = std::string())
    {
        args.insert(args.begin(), qltest::OutDir() + "/qlhost");
        return qltest::RunProgram(args, {{"QLMOD_STATE_DIR", m_stateDir.Path()}, {"QLMOD_LIBRARY", ""}},
                                  input);
    }
    void Qlctl(const std::vector<std::string>& args, const std::string& input = std::string())
    {
        std::vector<std::string> argv = {qltest::OutDir() + "/qlctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(0, qltest::RunProgram(argv, {{"QLMOD_STATE_DIR", m_stateDir.Path()}}, input).status);
    }

    qltest::CTempDir m_stateDir;
};

TEST_F(QlhostProgram, HelpGoesToStdoutAndUsageErrorsExitTwoWithOneLine)
{
    const auto help = Run({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("usage: qlhost"));
    EXPECT_TRUE(help.err.empty());

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"discover", "--timeout", "soon"}, {"discover", "--frobnicate"}})
    {
        const auto r = Run(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(0u, r.err.find("qlhost: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("\nusage: qlhost")) << "one line, then the usage";
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(QlhostProgram, MissingSettingsAndUnknownAdaptersAreOneClearLine)
{
    auto r = Run({"discover"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no port is set: set one with 'qlctl set-port PORT'\n", r.err);

    Qlctl({"set-port", "31077"});
    r = Run({"discover"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no network password is set: set one with 'qlctl set-password'\n", r.err);

    Qlctl({"set-password"}, "a network password\n");
    r = Run({"discover", "--adapter", "qlnosuch0", "--json"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no network adapter named qlnosuch0\n", r.err);
    r = Run({"discover", "--adapter", "lo"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no network adapter named lo\n", r.err) << "loopback is no adapter of the services";
    EXPECT_TRUE(r.out.empty()) << "nothing on stdout but events";

    r = Run({"--library", m_stateDir.File("missing.so"), "discover"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("qlhost: cannot load " + m_stateDir.File("missing.so") + ": ")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line";
}
} // namespace

namespace
{
TEST(QlhostArguments, ParsesServeAndSendAndRefusesWhatTheyDoNotTake)
{
    const ArgumentCase cases[] = {
        {{"serve"}, true, ""},
        {{"serve", "--port", "31078", "--adapter", "eth1", "--exec", "tr a-z A-Z", "--json"}, true, ""},
        {{"serve", "--port=1"}, true, ""},
        {{"serve", "--port", "0"}, false, "--port takes a port number from 1 to 65535"},
        {{"serve", "--port", "65536"}, false, "--port takes a port number from 1 to 65535"},
        {{"serve", "--exec="}, false, "--exec needs a command"},
        {{"serve", "10.0.0.1"}, false, "unknown argument 10.0.0.1 for serve"},
        {{"serve", "--advertise"}, false, "unknown argument --advertise for serve"},
        {{"send", "10.0.0.2", "hello"}, true, ""},
        {{"send", "--async", "5", "--machine-id", "{36A41398-3473-4340-B87D-223794839F6E}", "10.0.0.2", "-"},
         true,
         ""},
        {{"send", "10.0.0.2", "--file", "/tmp/request"}, true, ""},
        {{"send"}, false, "send needs the IPv4 address"},
        {{"send", "10.0.0.2"}, false, "send needs the request"},
        {{"send", "host.example", "hi"}, false, "send takes the IPv4 address of the machine to send to"},
        {{"send", "10.0.0.2", "one", "two"}, false, "send takes one request"},
        {{"send", "10.0.0.2", "one", "--file", "f"}, false, "send takes one request"},
        {{"send", "--async", "0", "10.0.0.2", "x"}, false, "--async takes a number of requests"},
        {{"send", "--async", "100001", "10.0.0.2", "x"}, false, "--async takes a number of requests"},
        {{"send", "--machine-id", "not-a-guid", "10.0.0.2", "x"},
         false,
         "--machine-id takes a machine identifier"},
        {{"send", "--exec", "cat", "10.0.0.2", "x"}, false, "unknown argument --exec for send"},
    };
    for (const ArgumentCase& c : cases)
        ExpectParse(c);

    const char* send[] = {"qlhost",   "send", "--port",       "4000",
                          "--async",  "3",    "--machine-id", "36a41398-3473-4340-b87d-223794839f6e",
                          "10.0.0.2", "-"};
    Arguments parsed;
    std::string error;
    ASSERT_TRUE(qlhost::ParseArguments(10, send, parsed, error)) << error;
    EXPECT_EQ(Arguments::Command::Send, parsed.command);
    EXPECT_EQ(4000u, parsed.send.port.value_or(0));
    EXPECT_EQ(3u, parsed.send.async.value_or(0));
    ASSERT_TRUE(parsed.send.machineId.has_value());
    EXPECT_EQ("{36A41398-3473-4340-B87D-223794839F6E}", qltools::GuidText(*parsed.send.machineId));
    EXPECT_EQ("10.0.0.2", parsed.send.node);
    EXPECT_EQ(qlhost::SendOptions::Source::Stdin, parsed.send.source);

    const char* serve[] = {"qlhost", "serve", "--exec", "wc -c"};
    ASSERT_TRUE(qlhost::ParseArguments(4, serve, parsed, error)) << error;
    EXPECT_EQ(Arguments::Command::Serve, parsed.command);
    EXPECT_EQ("wc -c", parsed.serve.exec);
    EXPECT_FALSE(parsed.serve.port.has_value()) << "the port set with qlctl then applies";
}

TEST(QlhostText, MachineIdentifiersAreReadInEitherCaseWithOrWithoutBraces)
{
    GUID id{};
    for (const char* text :
         {"{36A41398-3473-4340-B87D-223794839F6E}", "36a41398-3473-4340-b87d-223794839f6e"})
    {
        ASSERT_TRUE(qltools::ParseGuid(text, id)) << text;
        EXPECT_EQ("{36A41398-3473-4340-B87D-223794839F6E}", qltools::GuidText(id));
    }
    for (const char* text :
         {"", "{36A41398-3473-4340-B87D-223794839F6E", "36A41398-3473-4340-B87D-223794839F6",
          "36A41398x3473-4340-B87D-223794839F6E", "{36A41398-3473-4340-B87D-223794839F6G}",
          "{{6A41398-3473-4340-B87D-223794839F6E}"})
        EXPECT_FALSE(qltools::ParseGuid(text, id)) << text;
}

TEST(QlhostText, ConnectionCodesHaveTheirOwnWords)
{
    EXPECT_EQ("no answer came in time", qlhost::ConnectionCodeInWords(MakeHresult(0x800705B4)));
    EXPECT_EQ("discovery timed out", qlhost::CodeInWords(MakeHresult(0x800705B4)))
        << "discovery keeps its own";
    EXPECT_NE(std::string::npos,
              qlhost::ConnectionCodeInWords(MakeHresult(0x80070575)).find("not a trusted machine"));
    EXPECT_EQ("nothing listens at that port", qlhost::ConnectionCodeInWords(MakeHresult(0x8007274D)));
    EXPECT_EQ("out of memory", qlhost::ConnectionCodeInWords(E_OUTOFMEMORY)) << "the common words otherwise";
}

// The mark of an asynchronous request and of its answer survive any payload, and text that
// only looks like them is no mark.
TEST(QlhostAsyncRequests, MarksRoundTripAndLookAlikesAreNoMarks)
{
    const std::string payloads[] = {"plain", std::string("with\0nul\nand lines\n", 19),
                                    std::string(70000, 'x')};
    for (const std::string& payload : payloads)
    {
        uint64_t number = 0;
        std::string_view data;
        // The views point into the marked bytes, which must outlive them.
        const std::string request = qlhost::AsyncRequest(42, payload);
        ASSERT_TRUE(qlhost::ParseAsyncRequest(request, number, data));
        EXPECT_EQ(42u, number);
        EXPECT_EQ(payload, data);
        HRESULT result = E_FAIL;
        const std::string answer = qlhost::AsyncAnswer(7, S_OK, payload);
        ASSERT_TRUE(qlhost::ParseAsyncAnswer(answer, number, result, data));
        EXPECT_EQ(7u, number);
        EXPECT_EQ(S_OK, result);
        EXPECT_EQ(payload, data);
    }
    uint64_t number = 0;
    HRESULT result = S_OK;
    std::string_view data;
    const std::string refusal = qlhost::AsyncAnswer(3, E_ACCESSDENIED, "");
    ASSERT_TRUE(qlhost::ParseAsyncAnswer(refusal, number, result, data));
    EXPECT_EQ(E_ACCESSDENIED, result);
    for (const char* lookAlike : {"qlhost-async \n", "qlhost-async x\nhi", "qlhost-async 1",
                                  "qlhost-asyncs 1\n", "qlhost-async 12345678901234567890\n"})
        EXPECT_FALSE(qlhost::ParseAsyncRequest(lookAlike, number, data)) << lookAlike;
    for (const char* lookAlike : {"qlhost-answer 1\n", "qlhost-answer 1 maybe\n",
                                  "qlhost-answer 1 failed 0x00000000\n", "qlhost-answer 1 failed 0x8000\n"})
        EXPECT_FALSE(qlhost::ParseAsyncAnswer(lookAlike, number, result, data)) << lookAlike;
}

TEST_F(QlhostProgram, SendAndServeSayWhatIsMissingInOneLine)
{
    auto r = Run({"send", "10.213.99.2", "hello"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no port is set: give --port or set one with 'qlctl set-port PORT'\n", r.err);
    r = Run({"serve", "--adapter", "qlnosuch0"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no port is set: give --port or set one with 'qlctl set-port PORT'\n", r.err);
    r = Run({"serve", "--port", "31077", "--adapter", "qlnosuch0"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: no network adapter named qlnosuch0\n", r.err);
    r = Run({"send", "10.213.99.2", "-"}, "");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: the request is empty: a request carries at least one byte\n", r.err);
    r = Run({"send", "10.213.99.2", "--file", m_stateDir.File("missing")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("qlhost: cannot open " + m_stateDir.File("missing") + ": ")) << r.err;
    EXPECT_TRUE(r.out.empty());
}
} // namespace
