#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace LH {

// Drops the log's leading lines stamped before cutoff, on the log queue so no append is lost.
void trimLogBefore(double cutoff);

// A file's whole content; nothing when it cannot be read.
std::optional<std::string> readWhole(const std::filesystem::path& file);

}  // namespace LH
