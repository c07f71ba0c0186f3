/*
 * Makes the test certificates by running the openssl command line through runCommand, with every
 * file named after its role inside the object's temporary folder. The constructor first makes the
 * self-signed CA and stranger certificates, then a key and request each for the server and the
 * client, which signByCa signs with the CA's key. The CA files must exist before any signing, so
 * that order is fixed. Any openssl failure stops construction with an exception.
 */
#include "support/test_certificates.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace testsupport {

namespace {

// Turns a non-zero exit into std::runtime_error carrying both openssl's stdout and stderr, so one
// failed step aborts the whole set.
void run(const std::vector<std::string>& argv) {
    const RunResult result = runCommand(argv);
    if (result.status != 0) {
        throw std::runtime_error("openssl failed: " + result.out + result.err);
    }
}

// A P-256 key and a certificate request for it.
void keyAndRequest(const TemporaryFolder& folder, const std::string& name,
                   const std::string& subject) {
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", folder.file(name + ".key"), "-out", folder.file(name + ".csr"),
         "-subj", subject});
    // Narrows the unencrypted key to its owner once openssl has written it.
    chmod(folder.file(name + ".key").c_str(), 0600);
}

// The extensions go through a file because openssl x509 -req reads them with -extfile;
// -CAcreateserial lets openssl start a serial file for the CA on first use.
void signByCa(const TemporaryFolder& folder, const std::string& name,
              const std::string& extensions) {
    const std::string extensionFile = folder.writeFile(name + ".ext", extensions);
    run({"openssl", "x509", "-req", "-in", folder.file(name + ".csr"), "-CA", folder.file("ca.crt"),
         "-CAkey", folder.file("ca.key"), "-CAcreateserial", "-out", folder.file(name + ".crt"),
         "-days", "2", "-extfile", extensionFile});
}

}  // namespace

bool TestCertificates::available() {
    return !findProgram("openssl").empty();
}

TestCertificates::TestCertificates() {
    for (const std::string name : {"ca", "stranger"}) {
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             folder_.file(name + ".key"),
             "-out",
             folder_.file(name + ".crt"),
             "-days",
             "2",
             "-subj",
             "/CN=reqwatch test " + name,
             "-addext",
             name == "ca" ? "basicConstraints=critical,CA:TRUE" : "basicConstraints=CA:FALSE",
             "-addext",
             name == "ca" ? "keyUsage=critical,keyCertSign,cRLSign"
                          : "extendedKeyUsage=clientAuth"});
        chmod(folder_.file(name + ".key").c_str(), 0600);
    }
    keyAndRequest(folder_, "server", "/CN=127.0.0.1");
    signByCa(folder_, "server",
             "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
             "basicConstraints=CA:FALSE\n");
    keyAndRequest(folder_, "client", "/CN=prometheus");
    signByCa(folder_, "client", "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
}

}  // namespace testsupport
