// The launcher's start-up: the certificate-bundle fix, the shell's plugins and hooks, the
// application context, the build and the event loop. Main thread, before any other thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace qhv::launcher {

// The system certificate bundles probed, in order.
inline const std::array<std::filesystem::path, 4> CA_BUNDLE_PATHS{
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

// The bundle SSL_CERT_FILE should name: only inside an AppImage (APPIMAGE set, even empty)
// with SSL_CERT_FILE unset; the first candidate that is a regular file, links followed.
std::optional<std::filesystem::path> cert_bundle_for(
    bool appimage_set, bool ssl_cert_file_set, std::span<const std::filesystem::path> candidates);

// Reads the environment and sets SSL_CERT_FILE when cert_bundle_for names a bundle. The error
// names the variable, the value and the system's error.
std::expected<void, std::string> fix_cert_bundle(std::span<const std::filesystem::path> candidates);

// Never returns: the event loop ends the process; every start-up failure writes its message
// to standard error and exits with status 101.
[[noreturn]] void run();

}  // namespace qhv::launcher
