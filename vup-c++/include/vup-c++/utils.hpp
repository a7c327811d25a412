// General class templates.
#ifndef VUP_CXX_UTILS_HPP
#define VUP_CXX_UTILS_HPP

#include <cstddef>

namespace vup {
namespace utils {

// Base of classes that must not be copied or assigned.
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

// Sole owner of an array made with new[].  Copying takes the array away from
// the source, which is left holding null; moving does the same.
template <class T>
class auto_array {
    T* m_ptr;

public:
    auto_array(T* ptr = NULL) noexcept : m_ptr(ptr) {}
    auto_array(auto_array& other) noexcept : m_ptr(other.release()) {}
    auto_array(auto_array&& other) noexcept : m_ptr(other.release()) {}
    ~auto_array() { delete[] m_ptr; }

    T* get() noexcept { return m_ptr; }
    const T* get() const noexcept { return m_ptr; }

    T* release() noexcept
    {
        T* ptr = m_ptr;
        m_ptr = NULL;
        return ptr;
    }

    void reset(T* ptr = NULL) noexcept
    {
        delete[] m_ptr;
        m_ptr = ptr;
    }

    auto_array& operator=(auto_array& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    auto_array& operator=(auto_array&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    T& operator[](int i) { return m_ptr[i]; }
    const T& operator[](int i) const { return m_ptr[i]; }
};

} // namespace utils
} // namespace vup

#endif
