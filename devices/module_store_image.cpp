#include "devices/module_store_image.h"

namespace devices {

namespace {

constexpr UCHAR kHeader[4] = {'N', 'V', 'D', 'S'};
constexpr UCHAR kFactoryKind = 1;

std::vector<UCHAR> le(ULONG value, size_t bytes) {
    std::vector<UCHAR> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = UCHAR(value >> (8 * (i % 4)));
    return out;
}

}  // namespace

std::vector<ModuleStoreEntry> FactoryModuleStoreEntries(const ModuleStoreIdentity& identity) {
    std::vector<ModuleStoreEntry> entries;
    entries.push_back({kModuleAddressTag, kFactoryKind, {identity.address.begin(), identity.address.end()}});
    // Radio and display settings the firmware reads; what they mean is the
    // firmware's business, their lengths vary so that padding shows.
    entries.push_back({2, kFactoryKind, {'F', 'S', 'I', 'M', '-', 'D', 'I', 'S', 'P'}});
    entries.push_back({3, kFactoryKind, le(0x00000008, 4)});
    entries.push_back({4, kFactoryKind, le(0x0640, 2)});
    entries.push_back({5, kFactoryKind, {0x00}});
    for (UCHAR tag = 11; tag <= 19; ++tag) entries.push_back({tag, kFactoryKind, le(0x01000000u * tag + tag, 4)});
    entries.push_back({kModuleVersionTag, kFactoryKind, le(identity.firmwareVersion, 2)});
    return entries;
}

std::vector<UCHAR> BuildModuleStore(const std::vector<ModuleStoreEntry>& entries) {
    std::vector<UCHAR> image(kModuleStoreBytes, kModuleStoreFill);
    std::copy(std::begin(kHeader), std::end(kHeader), image.begin());
    size_t position = 4;
    for (const ModuleStoreEntry& entry : entries) {
        const size_t rounded = (entry.data.size() + 3) / 4 * 4;
        if (entry.data.empty() || entry.data.size() > 0xFFFF || position + 4 + rounded > image.size()) continue;
        image[position] = entry.tag;
        image[position + 1] = entry.kind;
        image[position + 2] = UCHAR(entry.data.size());
        image[position + 3] = UCHAR(entry.data.size() >> 8);
        std::copy(entry.data.begin(), entry.data.end(), image.begin() + std::ptrdiff_t(position + 4));
        position += 4 + rounded;
    }
    return image;
}

std::vector<UCHAR> FactoryModuleStore(const ModuleStoreIdentity& identity) {
    return BuildModuleStore(FactoryModuleStoreEntries(identity));
}

}  // namespace devices
