#include "send_sink.h"

#include "async_request.h"
#include "connection_text.h"
#include "host_setup.h"
#include "host_text.h"
#include "json_text.h"

#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qlhost
{
CSendSink* CSendSink::Create(COutput& output, bool json, uint64_t expected)
{
    const int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done < 0)
        return nullptr;
    CSendSink* sink = new (std::nothrow) CSendSink(output, json, expected, done);
    if (sink == nullptr)
        close(done);
    return sink;
}

CSendSink::CSendSink(COutput& output, bool json, uint64_t expected, int done)
    : m_output(output), m_json(json), m_expected(expected), m_done(done)
{
}

CSendSink::~CSendSink()
{
    close(m_done);
}

void CSendSink::Wake()
{
    const uint64_t one = 1;
    if (write(m_done, &one, sizeof one) < 0)
        return;
}

std::string CSendSink::Ended()
{
    std::lock_guard guard(m_lock);
    return m_ended;
}

HRESULT CSendSink::OnAuthenticationComplete(INetworkAddress*, zbLib::KVC*)
{
    return S_OK;
}

HRESULT CSendSink::OnError(zbLib::KVC* pErrorData)
{
    const ConnectionError error = ReadConnectionError(pErrorData);
    {
        std::lock_guard guard(m_lock);
        m_ended = error.words + " (" + CodeText(static_cast<DWORD>(error.result)) + ")";
    }
    Wake();
    return S_OK;
}

HRESULT CSendSink::OnData(INetworkAddress*, zbLib::IMemory* pInput, zbLib::IMemory**)
{
    const std::string_view bytes(pInput != nullptr ? reinterpret_cast<const char*>(pInput->GetData()) : "",
                                 pInput != nullptr ? pInput->GetSize() : 0);
    uint64_t number = 0;
    HRESULT result = S_OK;
    std::string_view data;
    // Only answers are expected; anything else the peer asks is not this program's business.
    if (!ParseAsyncAnswer(bytes, number, result, data))
        return E_NOTIMPL;
    if (FAILED(result))
        m_failed.fetch_add(1);
    if (m_json)
    {
        qltools::CJsonLine line;
        line.Add("event", "answer").Add("number", number).Add("answered", SUCCEEDED(result));
        if (SUCCEEDED(result))
            line.Add("bytes", static_cast<uint64_t>(data.size())).Add("text", data);
        else
            line.Add("result", CodeText(static_cast<DWORD>(result)));
        m_output.Event(line.Line());
    }
    else if (SUCCEEDED(result))
    {
        std::string text = "answer " + std::to_string(number) + ": ";
        text.append(data);
        if (text.back() != '\n')
            text += '\n';
        m_output.Event(text);
    }
    else
        m_output.Event("answer " + std::to_string(number) +
                       ": the peer could not answer: " + ConnectionHrText(result) + "\n");
    if (m_answers.fetch_add(1) + 1 >= m_expected)
        Wake();
    return S_OK;
}
} // namespace qlhost
