#include "tools/fwfile/tool_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fwtool {
namespace {

// Product codes are one byte in the capability records.
constexpr unsigned kLastProductCode = 255;

// Closes the descriptor however the read ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<Error> checkKind(const std::string& path, const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return Error{fmt::format("{} is a folder, not a file", path)};
    if (!S_ISREG(status.st_mode)) {
        return Error{fmt::format("{} is not a regular file (a device, a FIFO or a socket); fwfile reads files only",
                                 path)};
    }
    if (std::uint64_t(status.st_size) > largestFirmwareFile()) {
        return Error{fmt::format("{} is {} bytes, more than the largest firmware file any product takes ({} bytes)",
                                 path, std::uint64_t(status.st_size), largestFirmwareFile())};
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t largestFirmwareFile() {
    static const std::uint64_t largest = [] {
        std::uint64_t most = 0;
        for (unsigned code = 0; code <= kLastProductCode; ++code) most = std::max(most, limitForProduct(code).value_or(0));
        return most;
    }();
    return largest;
}

Result<Bytes> readToolFile(const std::string& path) {
    // Looked at before it is opened: opening a FIFO for reading would wait
    // for a writer.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
    }
    if (auto error = checkKind(path, status)) return *error;
    // Non-blocking, and looked at again once open: it may have been
    // replaced in between.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
    if (::fstat(file.get(), &status) != 0) return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
    if (auto error = checkKind(path, status)) return *error;

    // Never more than the limit, even from a file that grows while read.
    const std::uint64_t limit = largestFirmwareFile();
    Bytes bytes;
    bytes.reserve(std::size_t(status.st_size));
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error{fmt::format("cannot read {}: {}", path, std::strerror(errno))};
        }
        if (got == 0) break;
        if (bytes.size() + std::size_t(got) > limit) {
            return Error{fmt::format("{} grew past the largest firmware file any product takes ({} bytes)", path,
                                     limit)};
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

std::optional<Error> writeToolFile(const std::string& path, const Bytes& bytes) {
    // What failed half way leaves no half file behind (a device such as
    // /dev/full is left alone).
    auto failed = [&path] {
        Error error{fmt::format("cannot write {}: {}", path, std::strerror(errno))};
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
        return error;
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed();
    Descriptor file(fd);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return failed();  // a full disk among them
        written += std::size_t(put);
    }
    return std::nullopt;
}

}  // namespace fwtool
