// Shared<T>: a channel-record field that one thread may read without the
// SessionLock while another writes it under the lock (the sender thread's
// polls, the creation wait, the status queries). Every access is a relaxed
// atomic, which costs a plain load or store on the targets we build for, and
// keeps the record free of data races without changing the locking design:
// read-modify-write sequences still rely on the SessionLock.
#pragma once

#include <atomic>
#include <type_traits>

namespace sorv {

template <class T>
struct Shared {
    static_assert(std::is_trivially_copyable_v<T>);
    std::atomic<T> v{};

    constexpr Shared() noexcept = default;
    constexpr Shared(T x) noexcept : v(x) {}
    Shared(const Shared &o) noexcept : v(o.load()) {}
    Shared &operator=(const Shared &o) noexcept { store(o.load()); return *this; }
    Shared &operator=(T x) noexcept { store(x); return *this; }

    T load() const noexcept { return v.load(std::memory_order_relaxed); }
    void store(T x) noexcept { v.store(x, std::memory_order_relaxed); }
    operator T() const noexcept { return load(); }

    // Arithmetic for counters kept under the SessionLock; atomic all the same.
    Shared &operator+=(T x) noexcept { v.fetch_add(x, std::memory_order_relaxed); return *this; }
    Shared &operator-=(T x) noexcept { v.fetch_sub(x, std::memory_order_relaxed); return *this; }
};

}  // namespace sorv
