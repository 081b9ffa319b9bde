// settings.json: the detector's persisted tuning. Reads are tolerant (anything unreadable is no
// settings, and such a file is moved aside before it is read or written again, so a hand edit
// with a typo is never lost); writes merge top-level keys so keys this version does not use survive.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace vision {

// The file's object, or an empty object when it is missing, unreadable, invalid or not an object
// (the last two moved aside as common::read_kept_json_file does).
nlohmann::json read_settings(const std::filesystem::path& file);

// Replaces or adds each top-level key of `updates` and writes the file back as compact JSON.
// Throws std::runtime_error when the file cannot be written.
void save_settings(const std::filesystem::path& file, const nlohmann::json& updates);

// As save_settings, with the values asked from `updates` while the file is held against other
// writers: a route that writes the detector's value as it is at that moment leaves the file
// agreeing with the detector when two changes of the same key cross.
void save_settings_from(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates);

// As save_settings_from, where a null value in `updates` removes its key instead of storing it.
void save_or_remove_settings_from(const std::filesystem::path& file, const std::function<nlohmann::json()>& updates);

}  // namespace vision
