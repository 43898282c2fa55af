/*
 * Gives the lab's words for the sector storage. A table maps each sector read or write result code
 * to a short phrase. A list pairs each statistics counter with its name, and the build checks that
 * the list stands in counter order, so a name can be looked up by its counter's index.
 */
#include "tools/lab/sector_results.h"

#include <array>
#include <map>

namespace lab {
namespace {

using namespace kx7bulk::sector;

// Built once, on the first call; a code that is not in it falls through to the caller's default
// text.
const std::map<ULONG, const char*>& meanings() {
    static const std::map<ULONG, const char*> table = {
        {kResultInProgress, "accepted, still in progress"},
        {kResultDone, "done"},
        {kResultWriteStepTimeout, "write step time-out"},
        {kResultWriteCancelled, "write cancelled"},
        {kResultWriteNoMemory, "no memory for the write"},
        {kResultWriteBadSector, "write sector number above the maximum"},
        {kResultWriteBadLength, "write length 0 or above the maximum"},
        {kResultWriteShortTransfer, "data transfer to the device short after all retries"},
        {kResultWriteDeviceLength, "the device acknowledged a different length after all retries"},
        {kResultWriteDataGone, "write to resend but its data is gone"},
        {kResultWriteRequeueFailed, "re-queuing the write for a retry failed"},
        {kResultWriteDeviceStatus, "the device acknowledged the full length with a bad status after all retries"},
        {kResultWriteAddressFailed, "the write's address request answered badly after all retries"},
        {kResultWriteOverallTimeout, "write overall time-out"},
        {kResultWriteDuplicate, "a write for the same sector is already queued"},
        {kResultWriteTransferFailed, "data transfer failed after all retries"},
        {kResultWriteNotCancelable, "marking the write cancelable failed"},
        {kResultReadTimeout, "read time-out"},
        {kResultReadCancelled, "read cancelled"},
        {kResultReadRequeueFailed, "re-queuing the read for a retry failed"},
        {kResultReadBadSector, "read sector number above the maximum"},
        {kResultReadBadLength, "read length 0 or above the maximum"},
        {kResultReadNotCancelable, "marking the read cancelable failed"},
        {kResultReadStartFailed, "the read's start request failed"},
    };
    return table;
}

struct CounterName {
    SectorCounter counter;
    const char* name;
};

// The array's size is fixed at kSectorCounterCount, so an entry left out would be
// value-initialized as counter 0 with a null name and would fail the order check below.
constexpr std::array<CounterName, kSectorCounterCount> kCounters = {{
    {numQueuedWr, "numQueuedWr"},
    {numSucWr, "numSucWr"},
    {numTimeO, "numTimeO"},
    {numTimeOBW, "numTimeOBW"},
    {numCanc, "numCanc"},
    {numAllocF, "numAllocF"},
    {numWrQF, "numWrQF"},
    {numBadWrSect, "numBadWrSect"},
    {numBadSecWrBLen, "numBadSecWrBLen"},
    {numDupWrAdInQ, "numDupWrAdInQ"},
    {numBadUrbRecBufLen, "numBadUrbRecBufLen"},
    {numBadDevRecBufLen, "numBadDevRecBufLen"},
    {numBadDevRepF, "numBadDevRepF"},
    {numBsRQWrF, "numBsRQWrF"},
    {numRQWrF, "numRQWrF"},
    {numChBwBadLen, "numChBwBadLen"},
    {numUrbFWr, "numUrbFWr"},
    {numWrNoCanMkCan, "numWrNoCanMkCan"},
    {numQReadRequests, "numQReadRequests"},
    {numReadCan, "numReadCan"},
    {numRQReadF, "numRQReadF"},
    {numReadTOUT, "numReadTOUT"},
    {numBadSectorRead, "numBadSectorRead"},
    {numBadBufLenRead, "numBadBufLenRead"},
    {numReadMkCanF, "numReadMkCanF"},
    {numFailStartRead, "numFailStartRead"},
    {numGoodReads, "numGoodReads"},
    {numDevBadZData, "numDevBadZData"},
    {numDevBadOffset, "numDevBadOffset"},
    {numDevInvSecNum, "numDevInvSecNum"},
    {numDevMisSecNum, "numDevMisSecNum"},
    {badStateRec, "badStateRec"},
}};

// Each name stands at its counter's index.
constexpr bool inCounterOrder() {
    // Entry i must hold the counter whose value is i; for example, numSucWr stands at index 1.
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
        if (kCounters[i].counter != i) return false;
    }
    return true;
}
// If the list and the counters are reordered apart, the build stops here instead of printing a
// name against the wrong value.
static_assert(inCounterOrder());

// Drops the counter half of each pair, leaving a plain name table that is still computed at
// compile time.
constexpr std::array<const char*, kSectorCounterCount> names() {
    std::array<const char*, kSectorCounterCount> out{};
    for (std::size_t i = 0; i < kCounters.size(); ++i) out[i] = kCounters[i].name;
    return out;
}
constexpr std::array<const char*, kSectorCounterCount> kNames = names();

}  // namespace

// Returns the phrase as its own string, so the caller holds no pointer into the table.
std::string sectorResultMeaning(ULONG result) {
    const auto it = meanings().find(result);
    return it == meanings().end() ? "unknown result code" : it->second;
}

// The span views kNames, which has static storage, so it stays valid for the whole run.
std::span<const char* const> sectorCounterNames() { return kNames; }

}  // namespace lab
