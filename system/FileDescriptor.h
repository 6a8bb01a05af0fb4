#pragma once

// Sole ownership of one open file descriptor.

namespace Sys {

// Sole owner of one open file descriptor; closes it in its destructor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    [[nodiscard]] int Get() const noexcept { return fd_; }

private:
    int Release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int fd_;
};

} // namespace Sys
