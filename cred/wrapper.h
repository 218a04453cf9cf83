// The base of the toolkit holders: exactly one toolkit handle, NULL when empty, owned and
// given back to the toolkit's matching free function.
#pragma once

#include <memory>
#include <utility>

namespace rsabsafe_lib
{
template <class T, void (*FreeFn)(T*)> class CWrapper
{
public:
    // WrapperInit: the handle starts out NULL.
    CWrapper() = default;
    ~CWrapper() = default;
    CWrapper(const CWrapper&) = delete;
    CWrapper& operator=(const CWrapper&) = delete;

    bool WrapperIsValid() const { return m_handle != nullptr; }
    T* WrapperGetHandle() const { return m_handle.get(); }

    // Frees the handle, if any; the holder is empty afterwards.
    void Destroy() { m_handle.reset(); }

    // Takes over a handle made elsewhere (the old one is freed).
    void Attach(T* handle) { m_handle.reset(handle); }
    // Hands the handle to the caller, who frees it.
    T* Detach() { return m_handle.release(); }

protected:
    struct CFree
    {
        void operator()(T* p) const { FreeFn(p); }
    };
    std::unique_ptr<T, CFree> m_handle;
};
} // namespace rsabsafe_lib
