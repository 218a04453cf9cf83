#include "ql/ql_object_base.h"

namespace rv::ql
{
DWORD CQLObjectBase::GetPort() const
{
    std::lock_guard guard(m_lock);
    return m_port;
}

QWORD CQLObjectBase::GetMACAddress() const
{
    std::lock_guard guard(m_lock);
    return m_mac;
}

std::vector<CQLObjectBase::CAddress> CQLObjectBase::GetAddresses() const
{
    std::lock_guard guard(m_lock);
    return m_addresses;
}

GUID CQLObjectBase::GetAdapterID() const
{
    std::lock_guard guard(m_lock);
    return m_adapterID;
}

void CQLObjectBase::SetPort(DWORD port)
{
    std::lock_guard guard(m_lock);
    m_port = port;
}

void CQLObjectBase::SetMACAddress(QWORD mac)
{
    std::lock_guard guard(m_lock);
    m_mac = mac;
}

void CQLObjectBase::AddAddress(const std::string& text, DWORD family)
{
    std::lock_guard guard(m_lock);
    m_addresses.push_back(CAddress{text, family});
}

void CQLObjectBase::ClearAddresses()
{
    std::lock_guard guard(m_lock);
    m_addresses.clear();
}

void CQLObjectBase::SetAdapterID(const GUID& adapter)
{
    std::lock_guard guard(m_lock);
    m_adapterID = adapter;
}
} // namespace rv::ql
