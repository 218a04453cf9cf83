/*
 * Exercises the library's byte containers and string object through creation, resizing, copying
 * and reading back. The recurring theme is ownership of storage: which calls share the caller's
 * bytes, which copy them and which take them over. Buffers are shrunk and regrown so that stale
 * bytes would show up where zeros are due. Results come back through smart pointers, and other
 * interfaces of an object are reached with `QueryFrom`.
 */
#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/memory_of_buffer.h"
#include "platform/zblib/memory_stream.h"
#include "platform/zblib/string_object.h"
#include "qlmod/cloneable.h"
#include "qlmod/memory.h"
#include "tests/platform/zblib/data_test_support.h"

#include <cstring>
#include <vector>

namespace
{
using rv::CSmartPtr;
using zbtest::CLibObjectFixture;

// Adds nothing to the fixture; the name of its own gives these tests a separate suite.
class MemoryObject : public CLibObjectFixture
{
};

TEST_F(MemoryObject, ResizeKeepsBytesAndZeroesGrowth)
{
    CSmartPtr<zbLib::IMemory> memory;
    const BYTE bytes[] = {1, 2, 3, 4};
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(bytes, 4, memory.GetAddressOf()));
    EXPECT_EQ(1, LiveObjects());
    ASSERT_TRUE(memory->SetSize(6));
    EXPECT_EQ(6u, memory->GetSize());
    const BYTE grown[] = {1, 2, 3, 4, 0, 0};
    EXPECT_EQ(0, std::memcmp(grown, memory->GetData(), 6));
    ASSERT_TRUE(memory->SetSize(2));
    EXPECT_EQ(0, std::memcmp(bytes, memory->GetData(), 2));
    // Growing again within the room a shrink kept gives zeros, not the bytes cut off.
    ASSERT_TRUE(memory->SetSize(4));
    const BYTE regrown[] = {1, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(regrown, memory->GetData(), 4));
    // An empty object reports null data, so callers must not expect a valid pointer at size 0.
    ASSERT_TRUE(memory->SetSize(0));
    EXPECT_EQ(nullptr, memory->GetData());
}

TEST_F(MemoryObject, CreateRefusesMissingBytesAndAssignCopesWithItsOwnBytes)
{
    CSmartPtr<zbLib::IMemory> memory;
    // A null source with a length of 3 is refused, and the out pointer stays empty.
    EXPECT_EQ(BRX_E_INVALIDARG, zbLib::CreateMemory(nullptr, 3, memory.GetAddressOf()));
    EXPECT_FALSE(memory);
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(4, memory.GetAddressOf()));
    for (BYTE i = 0; i < 4; ++i)
        memory->GetData()[i] = static_cast<BYTE>(10 + i);
    // The source lies in the object itself and would dangle if it were resized first.
    ASSERT_TRUE(zbLib::AssignMemory(memory.Get(), memory->GetData() + 1, 3));
    // The object held 10, 11, 12, 13; three bytes from offset 1 are 11, 12, 13, now moved to the
    // front.
    const BYTE expected[] = {11, 12, 13};
    ASSERT_EQ(3u, memory->GetSize());
    EXPECT_EQ(0, std::memcmp(expected, memory->GetData(), 3));
}

TEST_F(MemoryObject, EqualityAndCloneAreByContent)
{
    CSmartPtr<zbLib::IMemory> a, b;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory("abc", 3, a.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory("abd", 3, b.GetAddressOf()));
    EXPECT_FALSE(zbLib::MemoryEquals(a.Get(), b.Get()));
    // Cloning goes through a separate interface and hands back a base pointer, so the copy must be
    // queried for `IMemory` before its bytes can be compared.
    CSmartPtr<zbLib::ICloneable> cloneable;
    ASSERT_TRUE(BRX_SUCCEEDED(cloneable.QueryFrom(a.Get())));
    CSmartPtr<IBrxBase> copy;
    ASSERT_EQ(BRX_S_OK, cloneable->Clone(copy.GetAddressOf()));
    CSmartPtr<zbLib::IMemory> copyMemory;
    ASSERT_TRUE(BRX_SUCCEEDED(copyMemory.QueryFrom(copy.Get())));
    EXPECT_NE(copyMemory.Get(), a.Get());
    EXPECT_TRUE(zbLib::MemoryEquals(a.Get(), copyMemory.Get()));
    // Writing to the copy shows that the two objects do not share storage, which equal content
    // alone would not.
    copyMemory->GetData()[0] = 'x';
    EXPECT_EQ('a', a->GetData()[0]);
}

// A block grows from the heap into pages of its own and on by remapping them; whatever the
// room, the bytes stay, new ones are zero where asked, and a large block taken over by a
// memory object keeps them too.
TEST(WipedBuffer, BytesSurviveGrowthIntoPagesOfTheirOwnAndBeyond)
{
    zbLib::CWipedBuffer buffer;
    std::vector<BYTE> expected;
    // The sizes step from a small block to one byte below the mapping threshold, then exactly onto
    // it, and then to 3 MiB plus 7 and 40 MiB, so both sides of the switch are covered.
    for (size_t size :
         {size_t{1000}, zbLib::CWipedBuffer::kMappedBytes - 1, zbLib::CWipedBuffer::kMappedBytes,
          size_t{3} * 1024 * 1024 + 7, size_t{40} * 1024 * 1024})
    {
        SCOPED_TRACE(size);
        // The size before this step. Bytes below it carry over from earlier rounds; those from it
        // up must arrive as zeros.
        const size_t at = buffer.Size();
        ASSERT_TRUE(buffer.Resize(size, true, false));
        for (size_t i = at; i < size; ++i)
            ASSERT_EQ(0, buffer.Data()[i]) << i;
        expected.resize(size);
        // Only the new part is filled, so the comparison below tests old bytes that went through
        // the move. The pattern runs 7, 38, 69 and so on modulo 256, and repeats after 256 bytes.
        for (size_t i = at; i < size; ++i)
            expected[i] = buffer.Data()[i] = static_cast<BYTE>(i * 31 + 7);
        ASSERT_GE(buffer.Capacity(), size);
        ASSERT_EQ(0, std::memcmp(expected.data(), buffer.Data(), size));
    }
    ASSERT_TRUE(buffer.Reserve(64 * 1024 * 1024));
    ASSERT_EQ(0, std::memcmp(expected.data(), buffer.Data(), expected.size()))
        << "a bare reserve keeps the bytes";
    ASSERT_TRUE(buffer.Resize(10, false, false));
    EXPECT_EQ(0, std::memcmp(expected.data(), buffer.Data(), 10));

    zbLib::CWipedBuffer large;
    ASSERT_TRUE(large.Resize(expected.size(), false, true));
    std::memcpy(large.Data(), expected.data(), expected.size());
    CSmartPtr<zbLib::IMemory> memory;
    // The cast to an rvalue reference picks the overload that takes the block over; `large` is
    // left with size 0.
    ASSERT_TRUE(
        BRX_SUCCEEDED(zbLib::CreateMemory(static_cast<zbLib::CWipedBuffer&&>(large), memory.GetAddressOf())));
    EXPECT_EQ(0u, large.Size()) << "taken over, not copied";
    ASSERT_EQ(expected.size(), memory->GetSize());
    EXPECT_EQ(0, std::memcmp(expected.data(), memory->GetData(), expected.size()));
    // Releasing gives up the room as well, unlike a shrink, which may keep it.
    buffer.Release();
    EXPECT_EQ(0u, buffer.Capacity());
}

TEST(ByteBuffer, ViewIsCopiedBeforeAnyChange)
{
    const BYTE caller[] = {1, 2, 3};
    zbLib::CByteBuffer buffer;
    // Attaching stores the caller's pointer without copying, so the caller's array has to outlive
    // the view. The first write makes a private copy and ends the view.
    buffer.AttachView(caller, sizeof caller);
    EXPECT_EQ(caller, buffer.Data());
    ASSERT_TRUE(buffer.Write(1, "\x09", 1));
    EXPECT_FALSE(buffer.IsView());
    EXPECT_EQ(2, caller[1]);
    EXPECT_EQ(9, buffer.Data()[1]);
}

TEST(ByteBuffer, WriteBeyondTheEndFillsTheGapAndAppendOfItselfWorks)
{
    zbLib::CByteBuffer buffer;
    // Writing 2 bytes at offset 3 of an empty buffer gives size 5, with zeros at 0 to 2.
    ASSERT_TRUE(buffer.Write(3, "ab", 2));
    const BYTE expected[] = {0, 0, 0, 'a', 'b'};
    ASSERT_EQ(5u, buffer.Size());
    EXPECT_EQ(0, std::memcmp(expected, buffer.Data(), 5));
    // Appending the buffer's own bytes reallocates under the source.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(buffer.Append(buffer.Data(), buffer.Size()));
    // Eight doublings of 5 bytes: 5 times 256 is 1280, and the last byte is still the 'b' of the
    // final copy.
    EXPECT_EQ(5u << 8, buffer.Size());
    EXPECT_EQ('b', buffer.Data()[buffer.Size() - 1]);
    // A gap left within the room a shrink kept is zeros too; so is a resize's growth.
    ASSERT_TRUE(buffer.Resize(4));
    ASSERT_TRUE(buffer.Write(7, "c", 1));
    // Offset 4 held 'b' before the shrink to 4 bytes, so a gap that was not cleared would show it
    // here.
    const BYTE gap[] = {0, 0, 0, 'a', 0, 0, 0, 'c'};
    ASSERT_EQ(8u, buffer.Size());
    EXPECT_EQ(0, std::memcmp(gap, buffer.Data(), 8));
    ASSERT_TRUE(buffer.Resize(2));
    ASSERT_TRUE(buffer.Resize(5));
    // Offset 3 held 'a' before the shrink to 2, so this catches a resize that merely moves the
    // size.
    const BYTE grown[] = {0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(grown, buffer.Data(), 5));
}

class MemoryStreamTest : public CLibObjectFixture
{
};

TEST_F(MemoryStreamTest, WriteReadAndPositions)
{
    CSmartPtr<zbLib::MemoryStream> stream;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemoryStream(stream.GetAddressOf()));
    EXPECT_EQ(nullptr, stream->GetBuffer());
    ASSERT_TRUE(stream->Write("hello", 5));
    EXPECT_EQ(5u, stream->GetPosition());
    // The length is 5, so a position past the end is refused rather than extending the stream.
    EXPECT_FALSE(stream->SetPosition(6));
    ASSERT_TRUE(stream->SetPosition(1));
    // Overwrites in the middle without shortening: "h", "EL", "lo" stays 5 bytes long.
    ASSERT_TRUE(stream->Write("EL", 2));
    ASSERT_TRUE(stream->SetPosition(0));
    // Zeroed and larger than the text, so the 5 bytes read end in a terminator for the string
    // comparison.
    char out[8] = {};
    EXPECT_EQ(5u, stream->Read(out, sizeof out));
    EXPECT_STREQ("hELlo", out);
    EXPECT_EQ(0u, stream->Read(out, sizeof out));
    ASSERT_TRUE(stream->SetLength(0));
    // The position stood at 5 after reading; cutting the length pulls it back to stay within the
    // stream.
    EXPECT_EQ(0u, stream->GetPosition());
    EXPECT_EQ(0u, stream->GetLength());
}

TEST_F(MemoryStreamTest, AttachedBytesAreReadInPlaceAndNeverWritten)
{
    const BYTE datagram[] = {1, 2, 3, 4, 5, 6};
    CSmartPtr<zbLib::MemoryStream> stream;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemoryStream(stream.GetAddressOf()));
    // Gives the stream content and a position of 1, so that attaching must replace both.
    ASSERT_TRUE(stream->Write("x", 1));
    ASSERT_TRUE(stream->AttachBuffer(datagram, sizeof datagram));
    EXPECT_EQ(datagram, stream->GetBuffer());
    EXPECT_EQ(0u, stream->GetPosition());
    BYTE head[2] = {};
    EXPECT_EQ(2u, stream->Read(head, 2));
    EXPECT_EQ(2, head[1]);
    stream->DetachBuffer();
    EXPECT_EQ(0u, stream->GetLength());

    ASSERT_TRUE(stream->AttachBuffer(datagram, sizeof datagram));
    // The write lands in a private copy: the caller's first byte stays 1, the stream's becomes 7,
    // and the length stays 6 because one byte was overwritten at position 0.
    ASSERT_TRUE(stream->Write("\x07", 1));
    EXPECT_EQ(1, datagram[0]);
    EXPECT_EQ(7, stream->GetBuffer()[0]);
    EXPECT_EQ(6u, stream->GetLength());
}

class StringObject : public CLibObjectFixture
{
};

TEST_F(StringObject, FormsAndTypes)
{
    CSmartPtr<zbLib::IString> string;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateString(string.GetAddressOf()));
    EXPECT_EQ(zbLib::IString::kWide, string->GetType());
    // A new string is empty, not null, in its wide form.
    EXPECT_STREQ(L"", string->GetStringW());

    ASSERT_TRUE(string->SetStringA("gr\xc3\xbc\xc3\x9f"));
    EXPECT_EQ(zbLib::IString::kNarrow, string->GetType());
    // The getters do not convert. Asking for the form the string does not hold gives null, so
    // callers check the type or use `StringToWide`.
    EXPECT_EQ(nullptr, string->GetStringW());
    EXPECT_EQ(nullptr, string->GetBufferW());
    // The length counts bytes in the narrow form: two ASCII letters and two UTF-8 pairs make 6,
    // although the wide text has 4 characters.
    EXPECT_EQ(6u, string->GetLength());
    std::wstring wide;
    ASSERT_TRUE(zbLib::StringToWide(string.Get(), wide));
    EXPECT_EQ(L"gr\u00fc\u00df", wide);

    ASSERT_TRUE(string->SetStringW(L"abc"));
    EXPECT_EQ(zbLib::IString::kWide, string->GetType());
    EXPECT_EQ(nullptr, string->GetStringA());
    // The buffer is the string's own storage, so an edit through it shows in the next read.
    string->GetBufferW()[1] = L'X';
    EXPECT_STREQ(L"aXc", string->GetStringW());
}
} // namespace
