#include <atlbase.h>

#include <atomic>

namespace ATL {

namespace {

std::atomic<bool> perUserRegistration{false};

} // namespace

HRESULT AtlSetPerUserRegistration(bool bEnable)
{
    perUserRegistration = bEnable;
    return S_OK;
}

HRESULT AtlGetPerUserRegistration(bool *pbEnabled)
{
    if (pbEnabled == nullptr) {
        return E_POINTER;
    }
    *pbEnabled = perUserRegistration;
    return S_OK;
}

} // namespace ATL
