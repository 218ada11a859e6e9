#pragma once
#include <filesystem>

namespace LH::Paths {

// Read from the environment at each call, so tests can point them at temporary folders.
std::filesystem::path configDir();  // $XDG_CONFIG_HOME/Lumenhaven
std::filesystem::path dataDir();    // $XDG_DATA_HOME/Lumenhaven
std::filesystem::path stateDir();   // $XDG_STATE_HOME/Lumenhaven
std::filesystem::path home();

// Creates the folder and its missing parents; the last one gets `mode`. False on failure.
bool ensureDir(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes `data` to a temporary file created with `mode` before any byte, then renames it over `file`.
bool writeAtomically(const std::filesystem::path& file, const void* data, size_t size, unsigned mode = 0600);

}  // namespace LH::Paths
