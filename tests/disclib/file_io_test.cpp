#include "disclib/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace disclib {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteBytes;

// A file of `bytes` bytes, byte i holding i * 7 + 3 (mod 256).
std::vector<uint8_t> Content(size_t bytes) {
    std::vector<uint8_t> c(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        c[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return c;
}

class FileIoPieces : public ::testing::Test {
protected:
    // The file with `content`, opened with `flags`.
    int Open(const std::vector<uint8_t>& content, int flags) {
        const auto file = dir_.path() / "file.bin";
        EXPECT_TRUE(WriteBytes(file, content));
        const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    TempDir dir_;
};

// Reading into pieces puts the file's bytes from the offset on into each piece in turn and
// leaves the gaps between them alone; past the file's end the pieces get zeros.
TEST_F(FileIoPieces, ReadFillsEachPieceInTurnAndPadsPastTheEnd) {
    struct Case {
        const char* what;
        size_t fileBytes;
        uint64_t offset;
        size_t size;
        size_t stride;
        size_t count;
    };
    const Case cases[] = {
        {"whole pieces inside the file", 10000, 0, 100, 130, 40},
        {"from an offset", 10000, 333, 100, 130, 40},
        {"ending inside a piece", 1050, 0, 100, 130, 20},
        {"starting past the end", 500, 600, 64, 80, 5},
        {"more pieces than one call takes", 2048 * 300, 2048, 2048, 2448, 250},
        {"touching pieces", 4096, 17, 32, 32, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> content = Content(c.fileBytes);
        const int fd = Open(content, O_RDWR);
        std::vector<uint8_t> out(c.stride * c.count, 0xEE);
        ASSERT_EQ(ReadPieces(fd, c.offset, Pieces<uint8_t>{out.data(), c.size, c.stride, c.count}),
                  0);
        for (size_t k = 0; k < c.count; ++k) {
            for (size_t j = 0; j < c.stride; ++j) {
                const size_t at = k * c.stride + j;
                if (j >= c.size) {
                    ASSERT_EQ(out[at], 0xEE) << "gap of piece " << k << " touched";
                    continue;
                }
                const uint64_t fileAt = c.offset + k * c.size + j;
                const uint8_t want = fileAt < c.fileBytes ? content[fileAt] : 0;
                ASSERT_EQ(out[at], want) << "piece " << k << " byte " << j;
            }
        }
        ::close(fd);
    }
}

TEST_F(FileIoPieces, ReadOfAFileNotOpenForReadingGivesItsErrno) {
    const int fd = Open(Content(100), O_WRONLY);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(ReadPieces(fd, 0, Pieces<uint8_t>{out.data(), 16, 32, 2}), EBADF);
    ::close(fd);
}

// Writing from pieces puts each piece's bytes after the last one's in the file, from the
// offset on, and nothing from the gaps.
TEST_F(FileIoPieces, WriteJoinsAHeadAndThePiecesInTheFile) {
    const size_t size = 2048, stride = 2448;
    struct Case {
        size_t head;
        size_t count;
    };
    const Case cases[] = {
        {0, 300},  // more pieces than one call takes
        {5, 300},  // a head that ends mid-page, then the pieces
        {3000, 2},
        {700, 0},  // the head alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("head " + std::to_string(c.head) + ", " + std::to_string(c.count) + " pieces");
        std::vector<uint8_t> blocks = Content(stride * c.count);
        std::vector<uint8_t> head(c.head);
        for (size_t i = 0; i < head.size(); ++i) {
            head[i] = static_cast<uint8_t>(0xA5 ^ i);
        }
        const int fd = Open({}, O_RDWR | O_TRUNC);
        const uint64_t offset = 4096;
        const Pieces<const uint8_t> pieces{blocks.data() + 16, size, stride, c.count};
        ASSERT_EQ(
            c.head == 0 ? WritePieces(fd, offset, pieces) : WritePieces(fd, offset, head, pieces),
            c.head + size * c.count);
        ::close(fd);
        const std::vector<uint8_t> file = ReadFile(dir_.path() / "file.bin");
        ASSERT_EQ(file.size(), offset + c.head + size * c.count);
        for (size_t i = 0; i < offset; ++i) {
            ASSERT_EQ(file[i], 0) << i;  // the hole before the offset
        }
        for (size_t i = 0; i < c.head; ++i) {
            ASSERT_EQ(file[offset + i], head[i]) << "head byte " << i;
        }
        for (size_t k = 0; k < c.count; ++k) {
            for (size_t j = 0; j < size; ++j) {
                ASSERT_EQ(file[offset + c.head + k * size + j], blocks[k * stride + 16 + j])
                    << "piece " << k << " byte " << j;
            }
        }
    }
}

TEST_F(FileIoPieces, WriteToAFileNotOpenForWritingWritesNothing) {
    const int fd = Open(Content(10), O_RDONLY);
    const std::vector<uint8_t> data = Content(64);
    errno = 0;
    EXPECT_EQ(WritePieces(fd, 0, Pieces<const uint8_t>{data.data(), 16, 32, 2}), 0u);
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
}

}  // namespace
}  // namespace disclib
