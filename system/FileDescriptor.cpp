#include "system/FileDescriptor.h"

#include <unistd.h>

namespace Sys {

FileDescriptor::~FileDescriptor() {
    // A close error on a device node leaves nothing to recover.
    if (fd_ >= 0) ::close(fd_);
}

} // namespace Sys
