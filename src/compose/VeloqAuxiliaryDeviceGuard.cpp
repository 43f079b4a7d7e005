#include "compose/VeloqAuxiliaryDeviceGuard.h"

#if defined(_MSC_VER)

HRESULT ExecuteAuxiliaryGuarded(IDirectXVideoDecoder* decoder, const DXVA2_DecodeExecuteParams* params)
{
    __try {
        return decoder->Execute(params);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return E_UNEXPECTED;
    }
}

#elif defined(__GNUC__) && defined(__x86_64__)

namespace {

// The "fault seen" flag of each thread's guarded call, in a system TLS slot taken when the module
// is loaded and freed when it is unloaded. (A thread_local would go through the static runtime's
// emulated TLS, which keeps a record of each calling thread, a thread handle and an event, that an
// unload loses while the thread still runs.) The slot holds no memory: non-null means a fault.
class FaultSlot {
public:
    FaultSlot() : m_index(TlsAlloc()) {}
    ~FaultSlot()
    {
        if (m_index != TLS_OUT_OF_INDEXES)
            TlsFree(m_index);
    }
    FaultSlot(const FaultSlot&) = delete;
    FaultSlot& operator=(const FaultSlot&) = delete;

    bool Usable() const { return m_index != TLS_OUT_OF_INDEXES; }
    void Set(bool fault) const { TlsSetValue(m_index, fault ? reinterpret_cast<void*>(1) : nullptr); }
    bool Get() const { return TlsGetValue(m_index) != nullptr; }

private:
    const DWORD m_index;
};
const FaultSlot g_auxiliaryFault;

} // namespace

// The exception filter of the scope-table entry: remembers the fault and asks the system's
// handler to unwind to the end of the guarded region.
extern "C" LONG KvAuxiliaryExecuteFilter(EXCEPTION_POINTERS* /*pointers*/, void* /*establisherFrame*/)
{
    g_auxiliaryFault.Set(true);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The region between the two labels is covered by one __C_specific_handler scope entry whose
// filter is KvAuxiliaryExecuteFilter and whose jump target is the end label, which is what MSVC
// emits for __try/__except. After the unwind, execution resumes at the end label with the
// callee-saved registers of this frame restored; the compiler keeps nothing of this function
// in other registers across the call, and both asm statements clobber memory, so the flag is
// read after the label. The function must keep no C++ cleanups (they would give it a handler
// of its own) and must stay out of line: the labels exist once.
__attribute__((noinline)) HRESULT ExecuteAuxiliaryGuarded(IDirectXVideoDecoder* decoder,
                                                          const DXVA2_DecodeExecuteParams* params)
{
    if (!g_auxiliaryFault.Usable())
        return E_UNEXPECTED; // no slot: a fault could not be told from a result, so no call
    g_auxiliaryFault.Set(false);
    HRESULT hr = E_UNEXPECTED;
    __asm__ __volatile__(".l_kvAuxExecuteBegin:\n\t"
                         ".seh_handler __C_specific_handler, @except\n\t"
                         ".seh_handlerdata\n\t"
                         ".long 1\n\t"
                         ".rva .l_kvAuxExecuteBegin, .l_kvAuxExecuteEnd, KvAuxiliaryExecuteFilter, "
                         ".l_kvAuxExecuteEnd\n\t"
                         ".text\n"
                         :
                         :
                         : "memory");
    hr = decoder->Execute(params);
    __asm__ __volatile__("nop\n"
                         ".l_kvAuxExecuteEnd:\n\t"
                         "nop\n"
                         :
                         :
                         : "memory");
    if (g_auxiliaryFault.Get()) {
        hr = E_UNEXPECTED;
    }
    return hr;
}

#else
#error "ExecuteAuxiliaryGuarded needs a structured-exception form for this compiler"
#endif
