// The socket BIO under the TLS connections, over socket pairs.
#include "cred/socket_bio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using rsabsafe_lib::sslc_lib::NewSocketBIO;

struct CBioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, CBioFree>;

class SocketBio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both ends are non-blocking, so an empty or full socket makes a call fail at once instead
        // of hanging the test.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds));
    }
    void TearDown() override
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    void CloseFar()
    {
        ::close(m_fds[1]);
        // The -1 makes TearDown skip this end; closing the number twice could close a descriptor
        // since given to something else.
        m_fds[1] = -1;
    }

    int m_fds[2] = {-1, -1};
};

TEST_F(SocketBio, CarriesBytesBothWaysAndLeavesTheSocketOpen)
{
    {
        // The inner block frees the BIO before the descriptor is examined below.
        BioPtr bio(NewSocketBIO(m_fds[0]));
        ASSERT_NE(nullptr, bio);
        EXPECT_EQ(m_fds[0], BIO_get_fd(bio.get(), nullptr));
        ASSERT_EQ(5, BIO_write(bio.get(), "hello", 5));
        char buffer[8] = {};
        ASSERT_EQ(5, ::recv(m_fds[1], buffer, sizeof buffer, 0));
        EXPECT_EQ("hello", std::string(buffer, 5));

        ASSERT_EQ(3, ::send(m_fds[1], "abc", 3, 0));
        ASSERT_EQ(3, BIO_read(bio.get(), buffer, sizeof buffer));
        EXPECT_EQ("abc", std::string(buffer, 3));
        EXPECT_EQ(1, BIO_flush(bio.get()));
    }
    // F_GETFD fails with -1 on a closed descriptor, so another value shows that the socket
    // outlived its BIO.
    EXPECT_NE(-1, ::fcntl(m_fds[0], F_GETFD)) << "freeing the BIO must not close the socket";
}

TEST_F(SocketBio, NothingToReadOrNoRoomToWriteAsksForARetry)
{
    BioPtr bio(NewSocketBIO(m_fds[0]));
    ASSERT_NE(nullptr, bio);
    char buffer[16];
    EXPECT_EQ(-1, BIO_read(bio.get(), buffer, sizeof buffer));
    EXPECT_TRUE(BIO_should_retry(bio.get()));
    EXPECT_TRUE(BIO_should_read(bio.get()));
    EXPECT_EQ(0, BIO_eof(bio.get()));

    const std::vector<char> block(65536, 'x');
    int written = 0;
    // Nobody reads the far end, so its buffer fills until a write returns -1 and ends the loop. A
    // write that takes part of the block still counts as progress. The bound of 1000 rounds, at
    // most 65,536,000 bytes, keeps the loop finite.
    for (int i = 0; i < 1000 && written >= 0; ++i)
        written = BIO_write(bio.get(), block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(-1, written);
    EXPECT_TRUE(BIO_should_retry(bio.get()));
    EXPECT_TRUE(BIO_should_write(bio.get()));
}

TEST_F(SocketBio, ThePeersCloseReadsAsTheEnd)
{
    BioPtr bio(NewSocketBIO(m_fds[0]));
    ASSERT_NE(nullptr, bio);
    CloseFar();
    char buffer[4];
    EXPECT_EQ(0, BIO_read(bio.get(), buffer, sizeof buffer));
    EXPECT_FALSE(BIO_should_retry(bio.get()));
    EXPECT_EQ(1, BIO_eof(bio.get()));
}

// Writes through a BIO to a socket whose peer is closed, with the default SIGPIPE
// disposition; exits 0 when the write failed with EPIPE. Runs in a child process, and makes
// the pair there, so that closing its far end really closes it.
[[noreturn]] void WriteToClosedPeer()
{
    ::signal(SIGPIPE, SIG_DFL);
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        std::exit(2);
    BIO* bio = NewSocketBIO(fds[0]);
    ::close(fds[1]);
    // Without a BIO the result is 0, so the test for -1 below stops before errno and
    // BIO_should_retry are reached.
    const int result = bio != nullptr ? BIO_write(bio, "x", 1) : 0;
    const bool epipe = result == -1 && errno == EPIPE && !BIO_should_retry(bio);
    BIO_free(bio);
    std::exit(epipe ? 0 : 1);
}

TEST(SocketBioSignals, WritingToAClosedPeerRaisesNoSignal)
{
    // A raised SIGPIPE would kill the child, and ExitedWithCode does not match death by a signal.
    // Code 2 means the pair could not be made, 1 that the write ended in another way.
    EXPECT_EXIT(WriteToClosedPeer(), ::testing::ExitedWithCode(0), "");
}

TEST(SocketBioMaking, ANegativeHandleGivesNoBio)
{
    EXPECT_EQ(nullptr, NewSocketBIO(-1));
}
} // namespace
