#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/schema/document_save.hpp"
#include "morvane/schema/named_file.hpp"

namespace fs = std::filesystem;
using namespace morvane::schema;

namespace {

class NamedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::path("morvane-named-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path dir;
};

// A device reads without end and a FIFO blocks its opener until a writer comes; neither may
// hold the reader, and a file past its bound is refused before it is read whole.
TEST_F(NamedFile, ReadsOnlyARegularFileWithinItsBound) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    struct Case {
        fs::path path;
        std::string expected;  // the bytes, or the error
        bool ok;
    };
    const Case cases[] = {
        {write("ten.txt", "0123456789"), "0123456789", true},
        {write("empty.txt", ""), "", true},
        {write("eleven.txt", "0123456789a"), (dir / "eleven.txt").string() + " is larger than 10 bytes", false},
        {"/dev/zero", "/dev/zero is not a regular file", false},
        {fifo, fifo.string() + " is not a regular file", false},
        {dir / "folder", (dir / "folder").string() + " is not a regular file", false},
        {dir / "missing", "No such file or directory", false},
    };
    for (const Case& c : cases) {
        auto read = read_named_file(c.path, 10);
        ASSERT_EQ(static_cast<bool>(read), c.ok) << c.path;
        EXPECT_EQ(c.ok ? *read : read.error().message, c.expected) << c.path;
    }
}

TEST_F(NamedFile, ALinkIsReadAsTheFileItNames) {
    const fs::path target = write("target.txt", "linked");
    fs::create_symlink(target, dir / "link.txt");
    fs::create_symlink("/dev/zero", dir / "zero-link");
    auto read = read_named_file(dir / "link.txt", 100);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "linked");
    auto zero = read_named_file(dir / "zero-link", 100);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, (dir / "zero-link").string() + " is not a regular file");
}

// Another program rewrites the file in place, longer and shorter in turn, for as long as it is
// read: each read is one whole version or the refusal, never a mix of the two.
TEST_F(NamedFile, AFileRewrittenWhileReadIsNeverTakenHalfWritten) {
    const std::string longer(1 << 20, 'a'), shorter(256 << 10, 'b');
    const fs::path path = write("big.yaml", longer);
    std::atomic<bool> reading{true};
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (bool which = false; reading; which = !which) {
            const std::string& text = which ? longer : shorter;
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) break;
        }
        ::close(fd);
    });
    int whole = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        auto read = read_named_file(path, 8 << 20);
        if (!read) {
            EXPECT_EQ(read.error().message, "the file changed while it was read");
            ++refused;
            continue;
        }
        ++whole;
        EXPECT_TRUE(*read == longer || *read == shorter || read->empty())
            << "a read of " << read->size() << " bytes mixes versions";
    }
    reading = false;
    writer.join();
    EXPECT_EQ(whole + refused, 200);
}

// The app never writes what its reader of the kind would refuse: a save past the bound is
// refused before anything is written, naming the bound, and what is there stays.
TEST_F(NamedFile, ASaveItsReaderWouldRefuseIsNotWritten) {
    const fs::path path = write("doc.yaml", "before");
    struct Case {
        std::size_t bytes;
        bool saved;
    };
    for (const Case c : {Case{10, true}, Case{11, false}}) {
        const std::string content(c.bytes, 'x');
        auto saved = write_checked(path, content, std::nullopt, file_stamp(path), 10);
        EXPECT_EQ(saved.ok(), c.saved) << c.bytes;
        if (!c.saved) {
            EXPECT_EQ(saved.error().message,
                      "cannot save " + path.string() + ": it would be 11 bytes, more than the 10 bytes this app reads "
                      "back of such a file");
            EXPECT_EQ(*read_named_file(path, 10), std::string(10, 'x'));
        } else {
            EXPECT_EQ(*read_named_file(path, 10), content);
        }
    }
}

}  // namespace
