// The platform library always has at least one translation unit.
namespace korvane::platform {
int platformLibraryVersion() { return 1; }
}  // namespace korvane::platform
