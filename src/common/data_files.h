// The files the application keeps in its data folder. Every module names them through these, so
// a rename or a second reader cannot drift from the writer.
#pragma once

namespace common::files {

inline constexpr const char* SETTINGS = "settings.json";
inline constexpr const char* ZONES = "zone.json";
inline constexpr const char* PAPER_CALIB = "paper_calib.json";
inline constexpr const char* DEVICES = "devices.json";
inline constexpr const char* PENDING_SESSIONS = "sesi_tertunda.json";
inline constexpr const char* DATABASE = "vorelin.db";
inline constexpr const char* UPDATE_CACHE = "update_cache.json";  // the release check's last answer
// Written by the update helper after it ran, read once by the next start.
inline constexpr const char* UPDATE_RESULT = "update_result.json";

}  // namespace common::files
