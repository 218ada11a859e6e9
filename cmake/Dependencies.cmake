find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# Every system library the program uses, as imported pkg-config targets (PkgConfig::NAME).
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-damage xcb-randr xcb-xfixes xcb-xtest xcb-dpms xcb-screensaver xcb-xkb xkbcommon-x11 xkbcommon)
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Standalone Asio is header-only.
add_library(lh_asio INTERFACE)
target_compile_definitions(lh_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(lh_asio INTERFACE Threads::Threads)

# libyuv ships no pkg-config file on Debian 12.
find_library(YUV_LIBRARY yuv REQUIRED)
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(lh_yuv INTERFACE)
target_link_libraries(lh_yuv INTERFACE ${YUV_LIBRARY})
target_include_directories(lh_yuv INTERFACE ${YUV_INCLUDE_DIR})
