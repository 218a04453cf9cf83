#include "cred/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace rsabsafe_lib::sslc_lib
{
namespace
{
int SocketOf(BIO* bio)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINPROGRESS;
}

int Write(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    if (data == nullptr || length <= 0)
        return 0;
    ssize_t sent;
    do
        sent = ::send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && WouldBlock(errno))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int Read(BIO* bio, char* buffer, int length)
{
    BIO_clear_retry_flags(bio);
    if (buffer == nullptr || length <= 0)
        return 0;
    ssize_t got;
    do
        got = ::recv(SocketOf(bio), buffer, static_cast<size_t>(length), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && WouldBlock(errno))
        BIO_set_retry_read(bio);
    else if (got == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(got);
}

int Puts(BIO* bio, const char* text)
{
    int length = 0;
    while (text != nullptr && text[length] != '\0')
        ++length;
    return Write(bio, text, length);
}

long Control(BIO* bio, int command, long number, void* pointer)
{
    switch (command)
    {
    case BIO_C_GET_FD:
        if (pointer != nullptr)
            *static_cast<int*>(pointer) = SocketOf(bio);
        return SocketOf(bio);
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
        // The socket belongs to its connection: a BIO never closes it.
        static_cast<void>(number);
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int Create(BIO* bio)
{
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
    BIO_set_init(bio, 0);
    return 1;
}

int Destroy(BIO* bio)
{
    return bio != nullptr ? 1 : 0;
}

// The method table, made once and freed at unload.
class CMethod
{
public:
    CMethod()
    {
        m_method =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qlmod socket");
        if (m_method != nullptr &&
            (BIO_meth_set_write(m_method, Write) != 1 || BIO_meth_set_read(m_method, Read) != 1 ||
             BIO_meth_set_puts(m_method, Puts) != 1 || BIO_meth_set_ctrl(m_method, Control) != 1 ||
             BIO_meth_set_create(m_method, Create) != 1 || BIO_meth_set_destroy(m_method, Destroy) != 1))
        {
            BIO_meth_free(m_method);
            m_method = nullptr;
        }
    }
    ~CMethod() { BIO_meth_free(m_method); }
    CMethod(const CMethod&) = delete;
    CMethod& operator=(const CMethod&) = delete;

    const BIO_METHOD* Get() const { return m_method; }

private:
    BIO_METHOD* m_method = nullptr;
};

const BIO_METHOD* Method()
{
    static const CMethod method;
    return method.Get();
}
} // namespace

BIO* NewSocketBIO(int socket)
{
    const BIO_METHOD* method = Method();
    if (socket < 0 || method == nullptr)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr)
        return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    BIO_set_init(bio, 1);
    return bio;
}
} // namespace rsabsafe_lib::sslc_lib
