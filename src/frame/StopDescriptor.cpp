#include "frame/StopDescriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopDescriptor::StopDescriptor() : m_descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void StopDescriptor::signal() const {
    if (!m_descriptor.valid()) return;
    // Never read: the counter stays above zero, so the descriptor stays readable (a full
    // counter, where the write fails, is readable as well).
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_descriptor.get(), &one, sizeof one);
}
