// The data store's nine control codes, 0x222054 to 0x222074. Each runs
// under the module operation mutex: it checks the bridge's status word,
// completes the request's link values (the detected ones, with default
// retry fields, when the request leaves any of them 0; detection runs
// first when it has not succeeded yet), and runs its operation connecting
// and disconnecting. Input and output share one system buffer: every
// request record is copied out before anything is written to the output.
#include <cstring>

#include "kx7bulk/control/control_codes.h"
#include "kx7bulk/control/request_buffers.h"
#include "kx7bulk/device/fdo_data.h"
#include "kx7bulk/module/module_control.h"
#include "kx7bulk/module/module_detection.h"
#include "kx7bulk/module/nvds_common.h"
#include "kx7bulk/module/nvds_tagged.h"
#include "kx7bulk/module/nvds_transfers.h"

namespace kx7bulk {
namespace {

using namespace nvds;
using control::InputOf;
using control::OutputOf;

// ModuleStoreControl dispatches on these codes. kReadRecordAgain goes to the same handler as
// kReadRecord.
enum StoreCode : ULONG {
    kRead = 0x222054,
    kTagRead = 0x222058,
    kTagWrite = 0x22205C,
    kTagErase = 0x222060,
    kErase = 0x222064,
    kWrite = 0x222068,
    kReadRecord = 0x22206C,
    kTagReadRecord = 0x222070,
    kReadRecordAgain = 0x222074,  // the same as kReadRecord
};

// One value serves both the erase time-out and the block time-out passed to
// BTDisplayQNWriteNVDSWithRetryDelays.
constexpr ULONG kStoreWriteTimeoutMs = 500;  // erase and block time-outs of 0x222068

// Per-request context built once in ModuleStoreControl. outputLength is the length the caller
// gave, and it alone selects the size query, the tag length query and the short or long tag
// record.
struct StoreCall {
    WDFDEVICE device;
    WDFREQUEST request;
    ULONG code;
    const BT_MODULE_CAPS* module;
    std::size_t outputLength;
};

// The retry fields a request gets when its link values come from detection.
void DefaultReadFields(NVDS_READ_REQUEST& read, bool dumpToo) {
    // Five attempts, 100 ms apart, with validation on. With dumpToo false the caller's
    // dumpReadImage is kept.
    read.readAttempts = 5;
    read.readRetryDelayMs = 100;
    read.readSuccessDelayMs = 0;
    read.skipReadValidation = 0;
    if (dumpToo) read.dumpReadImage = 0;
}

template <typename Request>
void DefaultWriteFields(Request& request) {
    // One template serves the tag write, tag erase and whole-store write requests, since each has
    // these four fields.
    request.writeAttempts = 5;
    request.writeRetryDelayMs = 100;
    request.blockDelayMs = 0;
    request.postWriteDelayMs = 10;
}

// What steps 1 and 2 leave: go on, or the module outcome the code reports.
enum class Preamble { kGoOn, kNoModule, kLinkUnknown };

// Reads the bridge's status word, then completes the link values. True in
// `defaulted` when they came from detection (the retry fields are then to
// be replaced).
Preamble RunPreamble(const StoreCall& call, ULONG& clockSelector, ULONG& initialBaud, ULONG& targetBaud,
                     bool* defaulted) {
    *defaulted = false;
    // Starting at 1 means a failed status read does not count as a missing module. Only a
    // successful read of 0 stops the operation.
    USHORT bridge = 1;
    if (NT_SUCCESS(ReadBridgeStatus(call.device, &bridge)) && bridge == 0) return Preamble::kNoModule;
    // The caller's values, and their retry fields, are used only when all three are non-zero. If
    // any one is 0, all three are replaced by the detected values.
    if (clockSelector != 0 && initialBaud != 0 && targetBaud != 0) return Preamble::kGoOn;
    BT_MODULE_CAPS* module = FdoGetData(call.device)->caps.btModuleCaps;
    // Detection runs at most once per request, and only when it has not succeeded yet. Its status
    // is ignored: detectionDone alone decides.
    if (module->detectionDone == 0) (void)BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(call.device);
    if (module->detectionDone == 0) return Preamble::kLinkUnknown;
    clockSelector = module->clockSelector;
    targetBaud = module->targetBaud;
    initialBaud = module->initialBaud;
    *defaulted = true;
    return Preamble::kGoOn;
}

// Only called with a preamble other than kGoOn. Anything not kNoModule maps to kResultLinkUnknown.
ULONG ModuleCodeOf(Preamble preamble) {
    return preamble == Preamble::kNoModule ? kResultNoModuleBehindBridge : kResultLinkUnknown;
}

// The request record copied out of the input and an output of at least
// `outputMinimum` bytes; false, with the request completed with the
// retrieval's status, when either buffer is too short.
template <typename Record>
bool RetrieveRecords(const StoreCall& call, std::size_t outputMinimum, Record* record, PVOID* output) {
    PVOID input = nullptr;
    // The input is checked first. The output is checked only if the input fits, and the first
    // failing status completes the request.
    NTSTATUS status = InputOf(call.request, sizeof(Record), &input);
    if (NT_SUCCESS(status)) status = OutputOf(call.request, outputMinimum, output);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(call.request, status);
        return false;
    }
    // The request is copied before anything writes the output. For example, CompleteWithCode's
    // four bytes land where the input's clockSelector was.
    std::memcpy(record, input, sizeof(Record));
    return true;
}

// Codes whose output is the 4-byte module code.
void CompleteWithCode(WDFREQUEST request, PVOID output, ULONG code, NTSTATUS status) {
    std::memcpy(output, &code, sizeof(code));
    // The information length is 4 whatever the status, so the caller always gets a module code.
    // RetrieveRecords already ensured the output holds 4 bytes.
    WdfRequestCompleteWithInformation(request, status, sizeof(code));
}

void CompleteWithWriteResult(WDFREQUEST request, PVOID output, const NVDS_WRITE_RESULT& result, NTSTATUS status) {
    std::memcpy(output, &result, sizeof(result));
    WdfRequestCompleteWithInformation(request, status, sizeof(result));
}

// 0x222054: the size query, or the whole image into the output.
void ReadImage(const StoreCall& call) {
    // An output of exactly 4 bytes is the size query. It reads no input and runs no preamble: a
    // read with no link values, all flags FALSE and a zero maximum, of which only the size is
    // returned.
    if (call.outputLength < sizeof(ULONG)) return WdfRequestComplete(call.request, STATUS_INVALID_PARAMETER);
    PVOID output = nullptr;
    if (call.outputLength == sizeof(ULONG)) {
        NTSTATUS status = OutputOf(call.request, sizeof(ULONG), &output);
        PUCHAR image = nullptr;
        ULONG size = 0;
        ULONG code = 0;
        if (NT_SUCCESS(status)) status = BTDisplayQNReadNVDS(call.device, {}, FALSE, FALSE, FALSE, FALSE, &image, 0, &size, &code);
        if (!NT_SUCCESS(status)) return WdfRequestComplete(call.request, status);
        std::memcpy(output, &size, sizeof(size));
        return WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(size));
    }
    PVOID input = nullptr;
    NTSTATUS status = InputOf(call.request, sizeof(NVDS_READ_REQUEST), &input);
    // A full read needs an output of at least the module's storeSize.
    if (NT_SUCCESS(status)) status = OutputOf(call.request, call.module->storeSize, &output);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(call.request, status);
    NVDS_READ_REQUEST request;
    std::memcpy(&request, input, sizeof(request));
    bool defaulted = false;
    switch (RunPreamble(call, request.clockSelector, request.initialBaud, request.targetBaud, &defaulted)) {
        case Preamble::kNoModule: return WdfRequestComplete(call.request, STATUS_DEVICE_NOT_CONNECTED);
        case Preamble::kLinkUnknown: return WdfRequestComplete(call.request, STATUS_INVALID_DEVICE_STATE);
        case Preamble::kGoOn: break;
    }
    // Defaulting also clears dumpReadImage for whole-image reads.
    if (defaulted) DefaultReadFields(request, true);
    PUCHAR image = nullptr;
    ULONG length = 0;
    ULONG code = 0;
    status = BTDisplayQNReadNVDSWithRetryDelays(call.device, request, TRUE, TRUE, &image, ULONG(call.outputLength),
                                                &length, &code);
    // No image (no attempt asked for) is nothing to return either.
    if (!NT_SUCCESS(status) || code != kResultSuccess || image == nullptr) {
        FreeNvdsImage(image);
        return WdfRequestComplete(call.request, STATUS_UNSUCCESSFUL);
    }
    // Exactly `length` bytes are copied, and the same count becomes the request's information.
    std::memcpy(output, image, length);
    FreeNvdsImage(image);
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, length);
}

// 0x222058: the tag's rounded length (output 4), or its data.
void ReadTagData(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_TAG_READ_REQUEST request;
    // Four bytes is the smallest output: the length query.
    if (!RetrieveRecords(call, sizeof(ULONG), &request, &output)) return;
    bool defaulted = false;
    NVDS_READ_REQUEST& read = request.read;
    switch (RunPreamble(call, read.clockSelector, read.initialBaud, read.targetBaud, &defaulted)) {
        case Preamble::kNoModule: return WdfRequestComplete(call.request, STATUS_DEVICE_NOT_CONNECTED);
        case Preamble::kLinkUnknown: return WdfRequestComplete(call.request, STATUS_INVALID_DEVICE_STATE);
        case Preamble::kGoOn: break;
    }
    if (defaulted) DefaultReadFields(read, false);
    // An output of exactly 4 bytes asks only for the length. The read gets no data buffer and a
    // zero maximum, and `copied` is returned as the length.
    const bool lengthOnly = call.outputLength == sizeof(ULONG);
    ULONG copied = 0;
    ULONG stored = 0;
    USHORT crc = 0;
    ULONG code = 0;
    // Data is read straight into the output buffer. This works only because RetrieveRecords copied
    // the request out first.
    NTSTATUS status = BTDisplayQNReadTaggedDataFromNVDS(
        call.device, request, TRUE, TRUE, lengthOnly ? nullptr : static_cast<PUCHAR>(output),
        lengthOnly ? 0 : ULONG(call.outputLength), &copied, &stored, &crc, &code);
    // A module code other than success is a failure in both forms: the
    // length query has no length to give either.
    if (NT_SUCCESS(status) && code != kResultSuccess) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) return WdfRequestComplete(call.request, status);
    if (lengthOnly) {
        std::memcpy(output, &copied, sizeof(copied));
        return WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(copied));
    }
    // The information is the rounded length reported in `copied`.
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, copied);
}

void WriteTag(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_TAG_WRITE_REQUEST request;
    // The output must hold a whole NVDS_WRITE_RESULT, because every outcome past this point
    // returns one.
    if (!RetrieveRecords(call, sizeof(NVDS_WRITE_RESULT), &request, &output)) return;
    NVDS_WRITE_RESULT result{};
    bool defaulted = false;
    NVDS_READ_REQUEST& read = request.read;
    const Preamble preamble = RunPreamble(call, read.clockSelector, read.initialBaud, read.targetBaud, &defaulted);
    // A missing module or unknown link completes with STATUS_SUCCESS and the reason in
    // moduleResult. Callers must check moduleResult, not only the status; the erase and record
    // handlers below follow the same rule.
    if (preamble != Preamble::kGoOn) {
        result.moduleResult = ModuleCodeOf(preamble);
        return CompleteWithWriteResult(call.request, output, result, STATUS_SUCCESS);
    }
    // Defaulting also turns both validations on and the dump off.
    if (defaulted) {
        DefaultReadFields(read, false);
        DefaultWriteFields(request);
        request.dumpWrittenImage = 0;
        request.skipPreValidation = 0;
        request.skipPostValidation = 0;
    }
    // The write fills bytesWritten, moduleResult and imageCrc directly. The result record is
    // returned with the write's status even when it fails.
    NTSTATUS status = BTDisplayQNWriteTaggedDataToNVDS(call.device, request, TRUE, TRUE, request.skipPreValidation,
                                                       request.skipPostValidation, &result.bytesWritten,
                                                       &result.moduleResult, &result.imageCrc);
    CompleteWithWriteResult(call.request, output, result, status);
}

void EraseTag(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_TAG_ERASE_REQUEST request;
    if (!RetrieveRecords(call, sizeof(ULONG), &request, &output)) return;
    bool defaulted = false;
    NVDS_READ_REQUEST& read = request.tagRead.read;
    const Preamble preamble = RunPreamble(call, read.clockSelector, read.initialBaud, read.targetBaud, &defaulted);
    if (preamble != Preamble::kGoOn) return CompleteWithCode(call.request, output, ModuleCodeOf(preamble), STATUS_SUCCESS);
    if (defaulted) {
        DefaultReadFields(read, false);
        DefaultWriteFields(request);
        request.dumpErasedImage = 0;
    }
    ULONG erased = 0;
    ULONG code = 0;
    // The erased count is not passed back; only the module code is.
    NTSTATUS status = BTDisplayQNEraseTaggedDataFromNVDS(call.device, request, TRUE, TRUE, &erased, &code);
    CompleteWithCode(call.request, output, code, status);
}

void EraseStore(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_ERASE_REQUEST request;
    if (!RetrieveRecords(call, sizeof(ULONG), &request, &output)) return;
    bool defaulted = false;
    const Preamble preamble =
        RunPreamble(call, request.clockSelector, request.initialBaud, request.targetBaud, &defaulted);
    if (preamble != Preamble::kGoOn) return CompleteWithCode(call.request, output, ModuleCodeOf(preamble), STATUS_SUCCESS);
    if (defaulted) {
        // An erase request has no read fields. Its defaults are just five attempts with a 100 ms
        // command time-out.
        request.attempts = 5;
        request.commandTimeoutMs = 100;
    }
    ULONG code = 0;
    NTSTATUS status = BTDisplayQNEraseNVDSWithRetryDelays(
        call.device, {request.clockSelector, request.initialBaud, request.targetBaud}, TRUE, TRUE,
        request.commandTimeoutMs, request.attempts, &code);
    CompleteWithCode(call.request, output, code, status);
}

void WriteStore(const StoreCall& call) {
    PVOID input = nullptr;
    PVOID output = nullptr;
    // The write request is too large for RetrieveRecords' stack record, so its buffers are fetched
    // here directly.
    NTSTATUS status = InputOf(call.request, sizeof(NVDS_WRITE_REQUEST), &input);
    if (NT_SUCCESS(status)) status = OutputOf(call.request, sizeof(NVDS_WRITE_RESULT), &output);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(call.request, status);
    // The request is large: kept in pool, not on the stack.
    auto* request = static_cast<NVDS_WRITE_REQUEST*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NVDS_WRITE_REQUEST), kNewImageTag));
    if (request == nullptr) return WdfRequestComplete(call.request, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(request, input, sizeof(*request));
    NVDS_WRITE_RESULT result{};
    bool defaulted = false;
    // storeSize must fit the record's image, and imageLength must equal storeSize exactly. For
    // example, with storeSize 2048 an imageLength of 1024 is rejected. The check runs before the
    // preamble, so a bad length never triggers detection.
    if (call.module->storeSize > kImageBytes || request->imageLength != call.module->storeSize) {
        WdfRequestComplete(call.request, STATUS_INVALID_PARAMETER);
    } else if (const Preamble preamble =
                   RunPreamble(call, request->clockSelector, request->initialBaud, request->targetBaud, &defaulted);
               preamble != Preamble::kGoOn) {
        result.moduleResult = ModuleCodeOf(preamble);
        CompleteWithWriteResult(call.request, output, result, STATUS_SUCCESS);
    } else {
        // Only the write fields get defaults: the whole-store write carries no read policy.
        if (defaulted) DefaultWriteFields(*request);
        status = BTDisplayQNWriteNVDSWithRetryDelays(
            call.device, {request->clockSelector, request->initialBaud, request->targetBaud}, TRUE, TRUE,
            request->writeAttempts, kStoreWriteTimeoutMs, kStoreWriteTimeoutMs, request->writeRetryDelayMs,
            request->blockDelayMs, request->postWriteDelayMs, request->image, request->imageLength,
            &result.bytesWritten, &result.moduleResult);
        // The CRC is computed over the caller's image, and only after a successful write.
        // Otherwise it stays 0 from the zeroed result.
        if (NT_SUCCESS(status) && result.moduleResult == kResultSuccess) {
            result.imageCrc = ModuleCrc16(request->image, request->imageLength);
        }
        CompleteWithWriteResult(call.request, output, result, status);
    }
    // All three branches end here, so the pool copy is freed on every path after a successful
    // allocation.
    ExFreePoolWithTag(request, kNewImageTag);
}

// 0x22206C and 0x222074: the image in a result record, with its CRC and
// whether it is valid. The record gets the image as the module holds it,
// before the validity check repairs its free space.
void ReadImageRecord(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_READ_REQUEST request;
    // The output must hold the whole NVDS_READ_RESULT, which is always what returns.
    if (!RetrieveRecords(call, sizeof(NVDS_READ_RESULT), &request, &output)) return;
    PUCHAR image = nullptr;
    ULONG size = 0;
    ULONG code = 0;
    // The store size is queried first, without link values or the preamble. A size of 0 stops the
    // request before the result is touched.
    NTSTATUS status = BTDisplayQNReadNVDS(call.device, {}, FALSE, FALSE, FALSE, FALSE, &image, 0, &size, &code);
    if (!NT_SUCCESS(status)) return WdfRequestComplete(call.request, status);
    if (size == 0) return WdfRequestComplete(call.request, STATUS_INVALID_DEVICE_STATE);

    auto* result = static_cast<NVDS_READ_RESULT*>(output);
    // Zeroing is done only after the request was copied out, since the result overlays the input.
    std::memset(result, 0, sizeof(*result));
    bool defaulted = false;
    const Preamble preamble =
        RunPreamble(call, request.clockSelector, request.initialBaud, request.targetBaud, &defaulted);
    if (preamble != Preamble::kGoOn) {
        result->moduleResult = ModuleCodeOf(preamble);
        return WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(*result));
    }
    if (defaulted) DefaultReadFields(request, true);
    ULONG length = 0;
    // The queried size is the read's maximum.
    status = BTDisplayQNReadNVDSWithRetryDelays(call.device, request, TRUE, TRUE, &image, size, &length, &code);
    result->moduleResult = code;
    if (NT_SUCCESS(status) && code == kResultSuccess && image != nullptr) {
        // The copy is clamped to the record's 4096 bytes; a length of 5000 would copy 4096. The
        // CRC covers only the copied bytes.
        const ULONG copied = length < kImageBytes ? length : kImageBytes;
        std::memcpy(result->image, image, copied);
        result->bytesCopied = copied;
        result->imageCrc = ModuleCrc16(result->image, copied);
        // The validity check sees the full `length` of the image read, not the clamped copy.
        result->imageValid = IsNVDSSpaceValid(image, length, FormatOf(*call.module)) ? 1 : 0;
    } else if (NT_SUCCESS(status) && code == kResultSuccess) {
        result->moduleResult = kResultReadFailed;  // no attempt asked for: no image
    }
    FreeNvdsImage(image);
    // Any read outcome returns STATUS_SUCCESS with the whole record, and the outcome is carried in
    // moduleResult.
    WdfRequestCompleteWithInformation(call.request, STATUS_SUCCESS, sizeof(*result));
}

void ReadTagRecord(const StoreCall& call) {
    PVOID output = nullptr;
    NVDS_TAG_READ_REQUEST request;
    // Only the short form's size is required of the output.
    if (!RetrieveRecords(call, kTagReadResultShortBytes, &request, &output)) return;
    // An output of at least kTagReadResultLongBytes gets the long form. Any smaller output gets
    // kTagReadResultShortBytes, without storedLength.
    const ULONG form = call.outputLength >= kTagReadResultLongBytes ? kTagReadResultLongBytes : kTagReadResultShortBytes;
    // Built apart and copied whole: the short form's output has no room for
    // the stored length.
    auto* result = static_cast<NVDS_TAG_READ_RESULT*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NVDS_TAG_READ_RESULT), kNewImageTag));
    if (result == nullptr) return WdfRequestComplete(call.request, STATUS_INSUFFICIENT_RESOURCES);
    // The tag is set right after zeroing, so even a preamble failure returns the requested tag.
    std::memset(result, 0, sizeof(*result));
    result->tag = request.tag;
    bool defaulted = false;
    NVDS_READ_REQUEST& read = request.read;
    const Preamble preamble = RunPreamble(call, read.clockSelector, read.initialBaud, read.targetBaud, &defaulted);
    NTSTATUS status = STATUS_SUCCESS;
    if (preamble != Preamble::kGoOn) {
        result->moduleResult = ModuleCodeOf(preamble);
    } else {
        if (defaulted) DefaultReadFields(read, false);
        ULONG copied = 0;
        ULONG stored = 0;
        USHORT crc = 0;
        // The data goes into the pool record, up to kImageBytes, and the module code is written
        // straight into it.
        status = BTDisplayQNReadTaggedDataFromNVDS(call.device, request, TRUE, TRUE, result->data, kImageBytes, &copied,
                                                   &stored, &crc, &result->moduleResult);
        // The lengths and CRC are kept only on module success; otherwise they stay 0.
        if (result->moduleResult == kResultSuccess) {
            result->bytesCopied = copied;
            result->imageCrc = crc;
            result->storedLength = stored;
        }
    }
    std::memcpy(output, result, form);
    ExFreePoolWithTag(result, kNewImageTag);
    // The read's status is returned, with the chosen form's size as the information.
    WdfRequestCompleteWithInformation(call.request, status, form);
}

}  // namespace

void ModuleStoreControl(WDFDEVICE device, WDFREQUEST request, ULONG code) {
    PFDO_DATA fdo = FdoGetData(device);
    const BT_MODULE_CAPS* module = ModuleStoreCaps(device);
    // A device without store caps is refused before the operation hold is taken.
    if (module == nullptr) return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    // The output length is read once here, and each handler's choice of form rests on it.
    const StoreCall call{device, request, code, module, parameters.Parameters.DeviceIoControl.OutputBufferLength};
    // The hold spans the whole handler, including any detection RunPreamble starts.
    ModuleOperationHold hold(fdo);
    switch (code) {
        case kRead: return ReadImage(call);
        case kTagRead: return ReadTagData(call);
        case kTagWrite: return WriteTag(call);
        case kTagErase: return EraseTag(call);
        case kErase: return EraseStore(call);
        case kWrite: return WriteStore(call);
        case kReadRecord:
        case kReadRecordAgain: return ReadImageRecord(call);
        case kTagReadRecord: return ReadTagRecord(call);
        default: return WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace kx7bulk
