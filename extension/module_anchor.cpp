// A module needs at least one source of its own; the entry points, when they
// exist, live beside this file in entry_points.cpp.
namespace tormalin {
int ModuleAnchor = 0;
}  // namespace tormalin
