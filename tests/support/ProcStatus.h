#pragma once

#include <sys/types.h>

#include <cstddef>

namespace testsupport {

// What /proc tells about a running process of the same user. Sizes in kilobytes; -1 when the
// process is gone.
long residentKilobytes(pid_t pid);      // VmRSS
long peakResidentKilobytes(pid_t pid);  // VmHWM, the highest VmRSS so far
// Sets the peak (VmHWM) back to the present resident size, so that a later peak shows what
// happened after this call. False when the kernel refuses.
bool resetPeakResident(pid_t pid);
// The process's open file descriptors (sockets included); 0 when it is gone.
size_t openDescriptors(pid_t pid);

}  // namespace testsupport
