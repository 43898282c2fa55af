/*
 * Registers event sources as handles in the calling process, each naming a kernel object that
 * carries the source name. ReportEventA converts the insertion strings from ANSI to UTF-8 and
 * passes them, with that name, to the machine's kernel event log.
 */
#include "platform/win32/event_log_api.h"

#include "platform/kernel/event_log.h"
#include "platform/machine/machine.h"
#include "platform/win32/ansi.h"
#include "platform/win32/synch_api.h"
#include "platform/win32/system.h"

namespace {

class SourceObject : public km::Object {
public:
    explicit SourceObject(std::string name) : name(std::move(name)) {}
    const char* typeName() const override { return "event source"; }
    const std::string name;
};

win32::Process& process() {
    win32::Process* p = win32::Process::current();
    // Throws rather than returning an error when the calling thread belongs to no process.
    if (p == nullptr) throw std::logic_error("a Win32 call from a thread of no process");
    return *p;
}

}  // namespace

HANDLE RegisterEventSourceA(LPCSTR, LPCSTR source) {
    // An injected failure is checked before the arguments, so it fails even a valid call.
    if (auto injected = process().system().takeInjectedFailure("RegisterEventSourceA")) {
        SetLastError(*injected);
        return nullptr;
    }
    if (source == nullptr || *source == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (process().system().eventSourcesRefused()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* object = new SourceObject(source);
    HANDLE handle = process().insert(object);
    // The reference from new is dropped once the object is in the handle table.
    object->dereference();
    return handle;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    // Any handle that does not name a SourceObject fails here, including handles of other object
    // types.
    if (!process().reference<SourceObject>(eventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    process().close(eventLog);
    return TRUE;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD numStrings, DWORD,
                  LPCSTR* strings, LPVOID) {
    km::ObjectRef<SourceObject> source = process().reference<SourceObject>(eventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<std::string> texts;
    // A null strings array reports no strings whatever numStrings says, and a null entry becomes
    // an empty string.
    for (WORD i = 0; i < numStrings && strings != nullptr; ++i) {
        texts.push_back(win32::ansiToUtf8(strings[i] ? strings[i] : ""));
    }
    process().system().machine().kernel().eventLog().reportApplicationEvent(source->name, type, category, eventId,
                                                                           std::move(texts));
    return TRUE;
}
