#include "HSMS/qHSMS.h"

#include "HSMS/MessageStore.h"

namespace qHSMS
{
CProtocolSession::CProtocolSession()
    : m_pImpl_(new Impl)
{
}

CProtocolSession::~CProtocolSession()
{
    delete m_pImpl_;
}

CProtocolSession::Impl* CProtocolSession::GetImpl() const
{
    return m_pImpl_;
}
}
