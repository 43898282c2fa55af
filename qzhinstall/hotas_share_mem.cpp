/*
 * Attaches a process to the named shared block of axis modes and keeps it in step with the others.
 * Create makes or opens the mapping, the access mutex, the presence mutex and the change event,
 * counts itself in the block and starts a listener thread. Release stops that thread before
 * counting itself out and closing the objects. Writers go through PublishAxisMode, which changes
 * one value and the sequence under the access mutex and then sets the event, and readers go
 * through ReadAxisMode. Every touch of the block is bracketed by GetAccessToShareMem and
 * FreeAccessToShareMem. seenSequence_ and seenModes_ are set in Create before the thread starts
 * and are touched after that only by the listener.
 */
#include "qzhinstall/hotas_share_mem.h"

#include <fmt/format.h>

#include "platform/core/trace.h"
#include "platform/win32/synch_api.h"

namespace {

// Index i of the listener's arrays belongs to kFlags[i]: 0 is slot 0, 1 is slot 1 and 2 is the
// update device, in the same order modeField uses.
constexpr DWORD kFlags[3] = {kSlot0AxisModeChanged, kSlot1AxisModeChanged, kUpdateDeviceAxisModeChanged};

// Maps one change flag to its value in the block. Any other value, such as 0 or 3, gives null, so
// callers check the flag or the result before using it.
ULONG* modeField(HotasSharedBlock* block, DWORD flag) {
    switch (flag) {
        case kSlot0AxisModeChanged: return &block->slot0AxisMode;
        case kSlot1AxisModeChanged: return &block->slot1AxisMode;
        case kUpdateDeviceAxisModeChanged: return &block->updateDeviceAxisMode;
        default: return nullptr;
    }
}

void trace(const char* text) { FSIM_TRACE(core::trace::TRACE_LEVEL_INFORMATION, 1, "CQzHotasShareMem", "{}", text); }

}  // namespace

// With global true the name carries the "Global\" prefix, so processes in other sessions reach the
// same object; false gives the name local to the session.
const char* HotasShareMemNames::block(bool global) {
    return global ? "Global\\{771A6570-F1E5-4589-A547-DF5355A1A1E0}" : "{771A6570-F1E5-4589-A547-DF5355A1A1E0}";
}
const char* HotasShareMemNames::accessMutex(bool global) {
    return global ? "Global\\{5DA5ED82-EC51-451B-8D24-F5305F6782E2}" : "{5DA5ED82-EC51-451B-8D24-F5305F6782E2}";
}
const char* HotasShareMemNames::presenceMutex() { return "{68D8E77A-2640-4062-AE50-25784FE75ED7}"; }
const char* HotasShareMemNames::changeEvent(bool global) {
    return global ? "Global\\{390BFAA5-6C62-429E-9E61-A64CE3579963}" : "{390BFAA5-6C62-429E-9E61-A64CE3579963}";
}

CQzHotasShareMem::CQzHotasShareMem() = default;

// Release also runs when only the thread is left, so the listener never outlives the object it
// reads from.
CQzHotasShareMem::~CQzHotasShareMem() {
    if (view_ != nullptr || thread_ != nullptr) Release();
}

bool CQzHotasShareMem::Create(DWORD mask, HotasChangeCallback callback, PVOID userData) {
    // A second Create detaches the first attachment rather than leaking it.
    if (view_ != nullptr || mapping_ != nullptr) Release();
    // Stops any listener left from earlier and clears the callback, user data and mask before the
    // new ones are stored.
    RemoveFuncCallback();
    callback_ = callback;
    userData_ = userData;
    mask_ = mask;

    // A descriptor with a null DACL lets every account open the objects. If building it fails,
    // everyone stays null and the objects get default security.
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    LPSECURITY_ATTRIBUTES everyone = nullptr;
    if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
        everyone = &attributes;
    }

    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, everyone, PAGE_READWRITE, 0, sizeof(HotasSharedBlock),
                                  HotasShareMemNames::block(true));
    // Whether the global block could be made decides the namespace of the access mutex and change
    // event too, so they always sit beside the block they guard.
    globalNames_ = mapping_ != nullptr;
    if (globalNames_) {
        accessMutex_ = CreateMutexA(everyone, FALSE, HotasShareMemNames::accessMutex(true));
        presenceMutex_ = CreateMutexA(everyone, FALSE, HotasShareMemNames::presenceMutex());
        // Manual-reset and initially clear: once set, the event stays set until a listener resets
        // it, so one publish can wake every listener.
        changeEvent_ = CreateEventA(everyone, TRUE, FALSE, HotasShareMemNames::changeEvent(true));
    } else {
        trace("the global block cannot be made; using the session's names");
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HotasSharedBlock),
                                      HotasShareMemNames::block(false));
        accessMutex_ = CreateMutexA(nullptr, FALSE, HotasShareMemNames::accessMutex(false));
        presenceMutex_ = CreateMutexA(nullptr, FALSE, HotasShareMemNames::presenceMutex());
        changeEvent_ = CreateEventA(nullptr, TRUE, FALSE, HotasShareMemNames::changeEvent(false));
    }
    // If any one of the four objects is missing, the whole attach fails, and Release closes the
    // ones that were made.
    if (mapping_ == nullptr || accessMutex_ == nullptr || presenceMutex_ == nullptr || changeEvent_ == nullptr) {
        Release();
        return false;
    }
    // A size of 0 maps the whole mapping, which is sizeof(HotasSharedBlock) bytes.
    view_ = static_cast<HotasSharedBlock*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view_ == nullptr) {
        Release();
        return false;
    }

    // The attach count changes under the mutex; the listener starts from the
    // block as it is now.
    HotasSharedBlock* block = GetAccessToShareMem();
    if (block == nullptr) {
        trace("the access mutex was not obtained to attach");
        Release();
        return false;
    }
    // A count of 0 or below means no other attacher is counted. For example, count 0 becomes 1 and
    // firstAttacher_ is true; count 1 becomes 2 and it is false.
    firstAttacher_ = block->attachCount <= 0;
    ++block->attachCount;
    // The snapshot means the listener reports only changes made after this attach.
    seenSequence_ = block->changeSequence;
    for (int i = 0; i < 3; ++i) seenModes_[i] = *modeField(block, kFlags[i]);
    FreeAccessToShareMem();

    // These are unnamed auto-reset events private to this object: one tells the listener to stop,
    // the other is set as it leaves.
    threadStopEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    threadExitEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (threadStopEvent_ != nullptr && threadExitEvent_ != nullptr) {
        // The thread starts last, after every field it reads has been set.
        thread_ = CreateThread(nullptr, 0, &CQzHotasShareMem::Thread_Notifications, this, 0, nullptr);
    }
    if (thread_ == nullptr) {
        Release();
        return false;
    }
    return true;
}

bool CQzHotasShareMem::Release() {
    RemoveFuncCallback();
    if (view_ != nullptr) {
        if (HotasSharedBlock* block = GetAccessToShareMem()) {
            // The count is lowered only while above 0, so an extra Release cannot push it
            // negative.
            if (block->attachCount > 0) --block->attachCount;
            FreeAccessToShareMem();
        }
        // If the mutex is not obtained, the count is left as it is, but the view is still
        // unmapped.
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    closeObjects();
    RemoveFuncCallback();
    firstAttacher_ = false;
    return true;
}

void CQzHotasShareMem::closeObjects() {
    for (HANDLE* handle : {&changeEvent_, &mapping_, &accessMutex_, &presenceMutex_}) {
        if (*handle != nullptr) CloseHandle(*handle);
        *handle = nullptr;
    }
}

void CQzHotasShareMem::RemoveFuncCallback() {
    if (thread_ != nullptr) {
        // The listener checks the stop event before each callback; waiting
        // for its end means no callback runs once this returns.
        SetEvent(threadStopEvent_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // These events are closed only after the thread has ended, because it waits on the stop event.
    for (HANDLE* handle : {&threadStopEvent_, &threadExitEvent_}) {
        if (*handle != nullptr) CloseHandle(*handle);
        *handle = nullptr;
    }
    // These are cleared only once the thread is gone, so the listener cannot read them half
    // cleared.
    callback_ = nullptr;
    userData_ = nullptr;
    mask_ = 0;
}

HotasSharedBlock* CQzHotasShareMem::GetAccessToShareMem() {
    if (view_ == nullptr || accessMutex_ == nullptr) return nullptr;
    // WAIT_ABANDONED still gives ownership, so a holder that ended without releasing the mutex
    // does not lock the block out.
    DWORD result = WaitForSingleObject(accessMutex_, kAccessTimeoutMs);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        trace(result == WAIT_TIMEOUT ? "the access mutex was not obtained within 500 ms" : "waiting for the access mutex failed");
        return nullptr;
    }
    // Marks the hold so FreeAccessToShareMem releases only a mutex actually taken; a Free after a
    // failed Get does nothing.
    accessHeld_ = true;
    return view_;
}

void CQzHotasShareMem::FreeAccessToShareMem() {
    if (accessHeld_.exchange(false)) ReleaseMutex(accessMutex_);
}

bool CQzHotasShareMem::PublishAxisMode(DWORD flag, ULONG mode) {
    // Only the three single flags are accepted. kAllAxisModeChanges (7) or 0 returns false without
    // touching the block.
    if (view_ == nullptr || (flag != kSlot0AxisModeChanged && flag != kSlot1AxisModeChanged &&
                             flag != kUpdateDeviceAxisModeChanged)) {
        return false;
    }
    HotasSharedBlock* block = GetAccessToShareMem();
    if (block == nullptr) return false;
    *modeField(block, flag) = mode;
    // The flags name only this change; raising the sequence (for example from 6 to 7) is what
    // tells listeners something happened.
    block->changeFlags = flag;
    ++block->changeSequence;
    FreeAccessToShareMem();
    // The event is set after the mutex is released, so a woken listener can take the mutex at
    // once.
    SetEvent(changeEvent_);
    return true;
}

bool CQzHotasShareMem::ReadAxisMode(DWORD flag, ULONG& mode) {
    HotasSharedBlock* block = view_ ? GetAccessToShareMem() : nullptr;
    if (block == nullptr) return false;
    ULONG* field = modeField(block, flag);
    // ~0u for an unknown flag falls into the range check below, so the call returns false.
    ULONG value = field ? *field : ~0u;
    FreeAccessToShareMem();
    if (value > 1) {
        trace("an axis mode other than 0 or 1 in the block is ignored");
        return false;
    }
    mode = value;
    return true;
}

DWORD CQzHotasShareMem::Thread_Notifications(LPVOID self) {
    static_cast<CQzHotasShareMem*>(self)->listen();
    return 0;
}

void CQzHotasShareMem::listen() {
    // It only polls; a busy process's other threads come first.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    HANDLE waits[2] = {threadStopEvent_, changeEvent_};
    for (;;) {
        // Woken by stop (index 0), by a change (index 1) or by the 250 ms timeout; on a timeout
        // the sequence is still read.
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kListenerPollMs);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
        HotasSharedBlock* block = GetAccessToShareMem();
        if (block == nullptr) continue;
        ULONG sequence = block->changeSequence;
        ULONG modes[3];
        for (int i = 0; i < 3; ++i) modes[i] = *modeField(block, kFlags[i]);
        FreeAccessToShareMem();
        // The event is reset after the block is read. A change published between the read and the
        // reset is still found on the next poll through its sequence.
        if (woke == WAIT_OBJECT_0 + 1) ResetEvent(changeEvent_);
        if (sequence == seenSequence_) continue;
        seenSequence_ = sequence;
        for (int i = 0; i < 3; ++i) {
            // For example, with seen modes {0,1,0} and block {1,1,1} after two publishes, flags 1
            // and 4 are each reported once, in that order, if the mask holds them.
            if (modes[i] == seenModes_[i]) continue;
            seenModes_[i] = modes[i];
            // A flag outside the mask still updates the copy, so that change is never reported
            // later.
            if ((kFlags[i] & mask_) == 0 || callback_ == nullptr) continue;
            // The stop event is checked before each callback, so a Release that has asked the
            // thread to stop gets no further callbacks.
            if (WaitForSingleObject(threadStopEvent_, 0) == WAIT_OBJECT_0) {
                SetEvent(threadExitEvent_);
                return;
            }
            callback_(kFlags[i], userData_);
        }
    }
    SetEvent(threadExitEvent_);
}
