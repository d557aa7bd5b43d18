#pragma once

#include "frame/FileDescriptor.h"

// A descriptor that becomes readable once signal() was called and stays so: a stop for a wait
// in poll(2) beside other descriptors. get() is -1 when the system had no descriptor to give;
// such a wait has to look at its stop condition now and then by itself.
class StopDescriptor {
  public:
    StopDescriptor();

    int get() const { return m_descriptor.get(); }
    bool valid() const { return m_descriptor.valid(); }
    // Safe from any thread, any number of times.
    void signal() const;

  private:
    FileDescriptor m_descriptor;
};
