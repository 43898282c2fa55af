// CQzHotasShareMem: the service's and the control panel's way to the named
// 148-byte block in which they share three axis modes. The block is a file
// mapping guarded by the access mutex and announced by the change event;
// each attached object runs a listener thread that calls its callback for
// every value another attacher (or itself) changed.
//
// Changes are counted: the word at offset 116 is a change sequence, raised
// under the access mutex together with the change flags. A listener that
// sees a new sequence re-reads all three values, compares them with its own
// copy and calls back once for each value that changed, so two changes
// between two wakes are both seen although the flags name only the last.
// Each listener resets the event after handling it and also looks at the
// sequence every 250 ms, so none spins on an event nobody resets and none
// misses a change another listener's reset hid.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/win32/types.h"

#pragma pack(push, 1)
struct HotasSharedBlock {
    ULONG slot0AxisMode;  // joystick slot 0 (product IDs 0xB67B and 0xB67C)
    UCHAR reserved0[32];
    ULONG slot1AxisMode;  // joystick slot 1 (0xB683)
    UCHAR reserved1[32];
    ULONG updateDeviceAxisMode;  // the update device 0xB68D
    UCHAR reserved2[32];
    LONG attachCount;
    ULONG changeFlags;  // the last change: 1, 2 or 4
    ULONG changeSequence;
    UCHAR reserved3[28];
};
#pragma pack(pop)
static_assert(sizeof(HotasSharedBlock) == 148);
static_assert(offsetof(HotasSharedBlock, slot1AxisMode) == 36);
static_assert(offsetof(HotasSharedBlock, updateDeviceAxisMode) == 72);
static_assert(offsetof(HotasSharedBlock, attachCount) == 108);
static_assert(offsetof(HotasSharedBlock, changeFlags) == 112);
static_assert(offsetof(HotasSharedBlock, changeSequence) == 116);

inline constexpr DWORD kSlot0AxisModeChanged = 1;
inline constexpr DWORD kSlot1AxisModeChanged = 2;
inline constexpr DWORD kUpdateDeviceAxisModeChanged = 4;
inline constexpr DWORD kAllAxisModeChanges = 7;

// The objects' names: "Global\{...}" for the block, the access mutex and the
// change event (bare when the global namespace refuses them), always bare
// for the presence mutex.
struct HotasShareMemNames {
    static const char* block(bool global);
    static const char* accessMutex(bool global);
    static const char* presenceMutex();
    static const char* changeEvent(bool global);
};

using HotasChangeCallback = DWORD (*)(DWORD flags, PVOID userData);

class CQzHotasShareMem {
public:
    static constexpr DWORD kAccessTimeoutMs = 500;
    static constexpr DWORD kListenerPollMs = 250;

    CQzHotasShareMem();
    ~CQzHotasShareMem();
    CQzHotasShareMem(const CQzHotasShareMem&) = delete;
    CQzHotasShareMem& operator=(const CQzHotasShareMem&) = delete;

    // Attaches (releasing an earlier attachment first) and starts the listener.
    bool Create(DWORD mask, HotasChangeCallback callback, PVOID userData);
    // Stops the listener and waits for it to end, then detaches.
    bool Release();
    void RemoveFuncCallback();
    // The block with the access mutex held, or null (no block, or not
    // obtained within 500 ms).
    HotasSharedBlock* GetAccessToShareMem();
    void FreeAccessToShareMem();
    void NotifyChanges() {}

    // Writes one axis mode (named by its change flag) with the flags and the
    // next sequence under the mutex, then sets the change event. False when
    // the mutex was not obtained (the change is dropped) or there is no block.
    bool PublishAxisMode(DWORD flag, ULONG mode);
    // Reads one axis mode under the mutex; false without access or when the
    // block holds anything but 0 or 1.
    bool ReadAxisMode(DWORD flag, ULONG& mode);

    bool attached() const { return view_ != nullptr; }
    bool firstAttacher() const { return firstAttacher_; }
    // Whether the objects were made under "Global\".
    bool globalNames() const { return globalNames_; }

private:
    static DWORD Thread_Notifications(LPVOID self);
    void listen();
    void closeObjects();

    HotasSharedBlock* view_ = nullptr;
    HANDLE presenceMutex_ = nullptr;
    HANDLE accessMutex_ = nullptr;
    HANDLE mapping_ = nullptr;
    HANDLE changeEvent_ = nullptr;
    std::atomic<bool> accessHeld_{false};
    bool firstAttacher_ = false;
    bool globalNames_ = false;

    HotasChangeCallback callback_ = nullptr;
    PVOID userData_ = nullptr;
    DWORD mask_ = 0;
    HANDLE threadStopEvent_ = nullptr;
    HANDLE threadExitEvent_ = nullptr;
    HANDLE thread_ = nullptr;

    // The listener's view of the block: the last sequence handled and the
    // values then.
    ULONG seenSequence_ = 0;
    ULONG seenModes_[3] = {};
};
