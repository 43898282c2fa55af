// The machine's kernel handle table: HANDLE values for threads, registry
// keys, files and other objects. A handle holds one reference to its object
// until ZwClose.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/object.h"

namespace km {

class HandleTable {
public:
    HandleTable() = default;
    ~HandleTable();

    // Takes a new reference to `object` for the handle.
    HANDLE insert(Object* object);
    // The object behind `handle` with a new reference the caller must drop,
    // or null when the handle is not open or not of type T.
    template <typename T>
    ObjectRef<T> reference(HANDLE handle) {
        ObjectRef<Object> ref = lookup(handle);
        T* typed = dynamic_cast<T*>(ref.get());
        return typed ? ObjectRef<T>::share(typed) : ObjectRef<T>{};
    }
    NTSTATUS close(HANDLE handle);

    // Failure injection for ObReferenceObjectByHandle: the next call fails
    // with `status`. The object it refused is kept for the test
    // (takeRefused), so it can see what became of it.
    void failNextReference(NTSTATUS status);
    // The injected status, once (null when none is set); the object is kept.
    std::optional<NTSTATUS> consumeReferenceFault(HANDLE handle);
    ObjectRef<Object> takeRefused();
    // "file \??\C:\fw.bin" descriptions of handles still open, for leak reports.
    std::vector<std::string> openHandles() const;
    std::size_t size() const;

private:
    ObjectRef<Object> lookup(HANDLE handle);

    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Object*> handles_;
    std::uintptr_t next_ = 4;
    std::optional<NTSTATUS> referenceFault_;
    ObjectRef<Object> refused_;
};

}  // namespace km

// Closes a handle of any kind.
NTSTATUS ZwClose(HANDLE handle);
