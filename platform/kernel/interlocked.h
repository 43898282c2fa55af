// Interlocked operations on driver memory: sequentially consistent atomic
// read-modify-writes on plain (volatile) integers and pointers, as drivers
// use them for flags and counters shared between processors.
#pragma once

#include <atomic>

#include "platform/core/types.h"

namespace km::detail {

// std::atomic_ref needs a non-volatile type, so volatile is cast away. The target must stay alive
// and suitably aligned for atomic_ref while the operation runs.
template <typename T>
std::atomic_ref<T> atomicAt(volatile T* target) {
    return std::atomic_ref<T>(*const_cast<T*>(target));
}

}  // namespace km::detail

// fetch_add returns the old value, so adding 1 gives the new one: a counter at 4 yields 5.
// Decrement works the same way with fetch_sub and subtracting 1.
inline LONG InterlockedIncrement(volatile LONG* Addend) { return km::detail::atomicAt(Addend).fetch_add(1) + 1; }
inline LONG InterlockedDecrement(volatile LONG* Addend) { return km::detail::atomicAt(Addend).fetch_sub(1) - 1; }
inline LONG InterlockedExchange(volatile LONG* Target, LONG Value) {
    return km::detail::atomicAt(Target).exchange(Value);
}
// Returns the value before the add. InterlockedAdd below returns the value after it: at 10 with
// Value 3, this gives 10 and InterlockedAdd gives 13.
inline LONG InterlockedExchangeAdd(volatile LONG* Addend, LONG Value) {
    return km::detail::atomicAt(Addend).fetch_add(Value);
}
inline LONG InterlockedAdd(volatile LONG* Addend, LONG Value) {
    return km::detail::atomicAt(Addend).fetch_add(Value) + Value;
}
// Returns the initial value; stores Exchange only when it equalled Comparand.
inline LONG InterlockedCompareExchange(volatile LONG* Destination, LONG Exchange, LONG Comparand) {
    // compare_exchange_strong writes the current value into Comparand on a mismatch and leaves it
    // alone on a match, where it already equals the old value. Either way Comparand ends up
    // holding the initial value. Example: at 5 with Comparand 5 and Exchange 9, it stores 9 and
    // returns 5; with Comparand 3, it stores nothing and returns 5.
    km::detail::atomicAt(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
// Or and And return the value before the operation.
inline LONG InterlockedOr(volatile LONG* Destination, LONG Value) {
    return km::detail::atomicAt(Destination).fetch_or(Value);
}
inline LONG InterlockedAnd(volatile LONG* Destination, LONG Value) {
    return km::detail::atomicAt(Destination).fetch_and(Value);
}

inline LONG64 InterlockedIncrement64(volatile LONG64* Addend) {
    return km::detail::atomicAt(Addend).fetch_add(1) + 1;
}
inline LONG64 InterlockedDecrement64(volatile LONG64* Addend) {
    return km::detail::atomicAt(Addend).fetch_sub(1) - 1;
}
inline LONG64 InterlockedExchange64(volatile LONG64* Target, LONG64 Value) {
    return km::detail::atomicAt(Target).exchange(Value);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* Addend, LONG64 Value) {
    return km::detail::atomicAt(Addend).fetch_add(Value);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* Destination, LONG64 Exchange, LONG64 Comparand) {
    // Same as the 32-bit form: Comparand ends up holding the initial value.
    km::detail::atomicAt(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return km::detail::atomicAt(Target).exchange(Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    // Same pattern for pointers: the returned Comparand is the pointer that was stored before the
    // call.
    km::detail::atomicAt(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
