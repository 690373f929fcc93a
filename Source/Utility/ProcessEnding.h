// Whether the process is ending: ExitProcess has ended every other thread,
// wherever it was, and the loader now runs the modules' detach routines (in a
// DLL, these run its exit-time destructors). Teardown that would take a lock
// or return memory to a heap is skipped then: an ended thread may have held
// the lock, or have been waiting for it, and the wait would never end. The
// system reclaims everything.
#pragma once

#include <new>

namespace qUtility
{
bool IsProcessEnding();

// A process-wide object for a function-local static (or held by a module's
// static object): built in place when the static is, destroyed with the
// module's other exit-time objects unless the process is ending, when it is
// left as it is.
template <typename T>
class CProcessStatic
{
public:
    CProcessStatic() : m_pObject(new (m_abStorage) T()) {}
    ~CProcessStatic()
    {
        if (!IsProcessEnding())
            m_pObject->~T();
    }
    CProcessStatic(const CProcessStatic&) = delete;
    CProcessStatic& operator=(const CProcessStatic&) = delete;

    T* Get() const { return m_pObject; }

private:
    alignas(T) unsigned char m_abStorage[sizeof(T)];
    T* m_pObject;
};
}
