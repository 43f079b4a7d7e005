#include "stats/NamedObjectSecurity.h"

#include <sddl.h>

// Deny guests; Everyone may read and wait (GRGX); interactive users may read and synchronise
// (0x80100000: GENERIC_READ | SYNCHRONIZE), so a process at the desktop can watch the objects but
// neither write nor signal them; service, system and administrators have full access. Every entry
// is inherited by objects and containers (OICI).
const wchar_t kNamedObjectSddl[] =
    L"D:"
    L"(D;OICI;GA;;;BG)"
    L"(A;OICI;GRGX;;;WD)"
    L"(A;OICI;GA;;;LS)"
    L"(A;OICI;GA;;;SY)"
    L"(A;OICI;GA;;;BA)"
    L"(A;OICI;0x80100000;;;IU)";

NamedObjectSecurity::NamedObjectSecurity()
    : m_attributes()
    , m_descriptor(nullptr)
{
    m_attributes.nLength = sizeof(m_attributes);
    m_attributes.bInheritHandle = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kNamedObjectSddl, SDDL_REVISION_1,
                                                              &m_descriptor, nullptr)) {
        m_descriptor = nullptr;
    }
    m_attributes.lpSecurityDescriptor = m_descriptor;
}

NamedObjectSecurity::~NamedObjectSecurity()
{
    if (m_descriptor != nullptr)
        LocalFree(m_descriptor);
}

SECURITY_ATTRIBUTES* NamedObjectSecurity::Get()
{
    return m_descriptor != nullptr ? &m_attributes : nullptr;
}
