/*
 * Reads the --web-config file and the certificate, key and client CA files it names, so that every
 * fault is found at start. loadWebConfig reads the configuration through readWhole, refuses a mode
 * that is too open, and parses it with parseWebConfig, turning its line into "FILE:LINE: reason".
 * With TLS it resolves each named file against the configuration's folder and reads it. It checks
 * that the certificate holds a PEM certificate, that the key is private, readable without a
 * passphrase and matches, and that any CA bundle holds certificates. certificateCount throws a
 * bare reason that the caller prefixes with the file's description; the other helpers throw
 * std::runtime_error themselves.
 */
#include "exporter/web_config_file.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/descriptor_reading.h"

namespace reqwatch {

namespace {

// A web configuration, a certificate or a key is small; a file larger than
// this is none of them.
constexpr std::size_t sizeLimit = 1024 * 1024;

// Whether a file's mode lets others read it, or its group or others write
// it. The group may read: a file of root's with the service's group (mode
// 0640) is the usual way to let a service read what it must not change.
bool tooOpen(mode_t mode) {
    // Only these three bits count: 0640 passes, while 0644 (others read) or 0660 (group writes) is
    // refused.
    return (mode & (S_IWGRP | S_IWOTH | S_IROTH)) != 0;
}

struct FileContent {
    std::string text;
    mode_t mode = 0;
};

// The whole file; throws "WHAT: reason", WHAT naming the file.
FileContent readWhole(const std::string& path, const std::string& what) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program this process starts.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error(what + ": cannot read it: " + std::strerror(errno));
    }
    FileContent content;
    struct stat status {};
    // A fault is kept here rather than thrown, so that the one close below runs on every path
    // before the exception leaves.
    std::string failure;
    if (::fstat(descriptor, &status) != 0) {
        failure = std::string("cannot read it: ") + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        failure = "not a regular file";
    } else {
        // The mode is recorded only for a regular file; callers test it with tooOpen.
        content.mode = status.st_mode;
        if (const int error = readBounded(descriptor, content.text, sizeLimit); error != 0) {
            failure = std::string("cannot read it: ") + std::strerror(error);
        } else if (content.text.size() > sizeLimit) {
            failure = "larger than 1 MiB";
        }
    }
    ::close(descriptor);
    if (!failure.empty()) {
        throw std::runtime_error(what + ": " + failure);
    }
    return content;
}

// Absolute names are kept as written. With "/etc/reqwatch/web.yml", "server.crt" becomes
// "/etc/reqwatch/server.crt" and "../tls/a.key" becomes "/etc/tls/a.key". With a bare "web.yml"
// the parent is empty and the name stays relative to the working directory.
std::string resolved(const std::string& file, const std::string& configPath) {
    const std::filesystem::path name(file);
    if (name.is_absolute()) {
        return file;
    }
    return (std::filesystem::path(configPath).parent_path() / name).lexically_normal().string();
}

// The datum points into the string's own buffer without a copy, so the string must outlive every
// use of it. Texts are at most 1 MiB, which fits the unsigned int length.
gnutls_datum_t datumOf(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned int>(text.size())};
}

// The number of PEM certificates in a text; throws the library's reason
// when there is none.
unsigned certificateCount(const std::string& pem) {
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    const gnutls_datum_t data = datumOf(pem);
    // The library allocates the array and each certificate; they are freed below once counted.
    const int status = gnutls_x509_crt_list_import2(&list, &count, &data, GNUTLS_X509_FMT_PEM, 0);
    if (status == GNUTLS_E_NO_CERTIFICATE_FOUND) {
        throw std::string("no PEM certificate in it");
    }
    if (status < 0) {
        throw std::string(gnutls_strerror(status));
    }
    for (unsigned i = 0; i < count; ++i) {
        gnutls_x509_crt_deinit(list[i]);
    }
    gnutls_free(list);
    // A call that succeeds but finds nothing is refused with the same reason.
    if (count == 0) {
        throw std::string("no PEM certificate in it");
    }
    return count;
}

// Checks that the key is a plain PEM private key that belongs to the
// certificate, as the server will load them; throws the reason.
void checkKeyPair(const std::string& certificate, const std::string& key,
                  const std::string& keyWhat) {
    gnutls_x509_privkey_t parsed = nullptr;
    gnutls_x509_privkey_init(&parsed);
    const gnutls_datum_t keyData = datumOf(key);
    // A null passphrase makes an encrypted key fail here. The parsed key is only a test and is
    // released at once.
    const int imported =
        gnutls_x509_privkey_import2(parsed, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(parsed);
    if (imported < 0) {
        throw std::runtime_error(keyWhat + ": no PEM private key that can be read without a " +
                                 "passphrase (" + gnutls_strerror(imported) + ")");
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    const gnutls_datum_t certificateData = datumOf(certificate);
    // The pair is loaded into throwaway credentials only to learn whether the library accepts the
    // key with this certificate.
    const int paired = gnutls_certificate_set_x509_key_mem2(credentials, &certificateData, &keyData,
                                                            GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(credentials);
    if (paired < 0) {
        throw std::runtime_error(keyWhat + ": " + gnutls_strerror(paired));
    }
}

}  // namespace

WebSettings loadWebConfig(const std::string& path) {
    // The path serves both to open the file and to name it in errors.
    const FileContent file = readWhole(path, path);
    // The mode is tested before parsing, so a file that is too open is refused whatever it holds.
    if (tooOpen(file.mode)) {
        throw std::runtime_error(path +
                                 ": others may read it or its group or others write it, and "
                                 "it holds password hashes and the TLS key's name; make it "
                                 "private with chmod go-w,o-r " +
                                 path);
    }
    WebConfig config;
    try {
        config = parseWebConfig(file.text);
    } catch (const WebConfigError& error) {
        throw std::runtime_error(path +
                                 (error.line() > 0 ? ":" + std::to_string(error.line()) : "") +
                                 ": " + error.what());
    }
    WebSettings settings;
    settings.users = std::move(config.users);
    // Without TLS only the users are carried; the TLS fields keep their defaults.
    if (!config.tls) {
        return settings;
    }
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        throw std::runtime_error(path +
                                 ": tls_server_config: this libmicrohttpd was built without TLS");
    }
    const TlsServerConfig& tls = config.tlsServer;
    const std::string certFile = resolved(tls.certFile, path);
    const std::string keyFile = resolved(tls.keyFile, path);
    const std::string certWhat = path + ": tls_server_config.cert_file " + certFile;
    const std::string keyWhat = path + ": tls_server_config.key_file " + keyFile;
    settings.certificate = readWhole(certFile, certWhat).text;
    try {
        // Called only for its throw; the count is not needed.
        certificateCount(settings.certificate);
    } catch (const std::string& reason) {
        throw std::runtime_error(certWhat + ": " + reason);
    }
    const FileContent key = readWhole(keyFile, keyWhat);
    // Only the key's mode is checked; the certificate is public.
    if (tooOpen(key.mode)) {
        throw std::runtime_error(keyWhat +
                                 ": others may read the private key, or its group or others "
                                 "write it; make it private with chmod go-w,o-r " +
                                 keyFile);
    }
    settings.key = key.text;
    checkKeyPair(settings.certificate, settings.key, keyWhat);
    // An empty name means no client CAs; no file is read.
    if (!tls.clientCaFile.empty()) {
        const std::string caFile = resolved(tls.clientCaFile, path);
        const std::string caWhat = path + ": tls_server_config.client_ca_file " + caFile;
        settings.clientCas = readWhole(caFile, caWhat).text;
        try {
            certificateCount(settings.clientCas);
        } catch (const std::string& reason) {
            throw std::runtime_error(caWhat + ": " + reason);
        }
    }
    // tls is set only once every file has passed, so a thrown error never leaves half-enabled
    // settings behind.
    settings.tls = true;
    settings.clientAuth = tls.clientAuth;
    settings.priorities = tlsPriorities(tls.minVersion);
    return settings;
}

}  // namespace reqwatch
