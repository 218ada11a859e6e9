#pragma once
#include <filesystem>
#include <string>

namespace LH::Paths {

// Read from the environment at each call, so tests can point them at temporary folders.
std::filesystem::path configDir();  // $XDG_CONFIG_HOME/Lumenhaven
std::filesystem::path dataDir();    // $XDG_DATA_HOME/Lumenhaven
std::filesystem::path stateDir();   // $XDG_STATE_HOME/Lumenhaven
std::filesystem::path home();

// Creates the folder and its missing parents; the last one gets `mode`. False on failure.
bool ensureDir(const std::filesystem::path& dir, unsigned mode = 0700);

// Writes `data` to a temporary file ("<file>.<12 hex digits>.tmp") created with `mode` before any
// byte, then renames it over `file`. With `previous`, the file being replaced stays reachable under
// that name (a hard link, so no copy). False on failure, with errno telling why.
bool writeAtomically(const std::filesystem::path& file, const void* data, size_t size, unsigned mode = 0600,
                     const std::filesystem::path& previous = {});

// Removes the temporary files of writes that a crash or a kill interrupted in `dir`: only names
// writeAtomically makes, and only those no running write holds. The number removed.
size_t removeInterruptedWrites(const std::filesystem::path& dir);

// Why a write failed, in words for the user ("ディスクがいっぱいです").
std::string writeFailure(int error);

}  // namespace LH::Paths
