// settings.json: the detector's persisted tuning. Reads are tolerant (anything unreadable is no
// settings); writes merge top-level keys so keys this version does not use survive.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace vision {

// The file's object, or an empty object when it is missing, unreadable, invalid or not an object.
nlohmann::json read_settings(const std::filesystem::path& file);

// Replaces or adds each top-level key of `updates` and writes the file back as compact JSON.
// Throws std::runtime_error when the file cannot be written.
void save_settings(const std::filesystem::path& file, const nlohmann::json& updates);

}  // namespace vision
