#include "platform/kernel/files.h"

namespace km {

FileSystem::FileSystem(std::filesystem::path) {}
FileSystem::~FileSystem() = default;

}  // namespace km
