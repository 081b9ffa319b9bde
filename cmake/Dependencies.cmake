# Every third-party library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs videoio calib3d aruco)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Release zips are unpacked and bundle property lists read without the macOS tools.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The tablet stream is decoded without OpenCV's frame-threaded reader (a frame late).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)

add_library(vorelin_thirdparty INTERFACE)
target_include_directories(vorelin_thirdparty SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(vorelin_thirdparty INTERFACE
  ${OpenCV_LIBS} PkgConfig::HTTPLIB PkgConfig::SQLITE3 PkgConfig::LIBZIP PkgConfig::PLIST PkgConfig::LIBAV CURL::libcurl
  OpenSSL::Crypto OpenSSL::SSL nlohmann_json::nlohmann_json Threads::Threads)
