// The owners of the platform layer: an open file and a text stream that
// close themselves.
#include "platform/dos.h"

DosFile::~DosFile() {
    (void)close();
}

DosFile& DosFile::operator=(DosFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

DosError DosFile::close() {
    if (handle_ < 0) return DosError::none;
    int h = handle_;
    handle_ = -1;
    return dos_close(h);
}

DosText::~DosText() {
    if (stream_ != nullptr) dos_close_text(stream_);
}

DosText& DosText::operator=(DosText&& other) noexcept {
    if (this != &other) {
        if (stream_ != nullptr) dos_close_text(stream_);
        stream_ = other.stream_;
        other.stream_ = nullptr;
    }
    return *this;
}
