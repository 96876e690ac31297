/*
 * Builds a small certificate chain by running the openssl tool as a child process, one command
 * after the other. The constructor makes the CA's key and self-signed certificate, which later
 * server certificates are signed with. All files, and the log of the tool's messages, lie in the
 * object's temporary folder, so the returned paths are valid only while the object lives.
 */
#include "support/TestCertificates.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Velmora::Testing {

TestCertificates::TestCertificates(const std::string& caName) {
    // With -nodes the key is stored unencrypted, so openssl does not stop to ask for a passphrase.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (folder.path() / "ca.key").string(), "-out", caFile(), "-days", "2", "-subj", "/CN=" + caName});
}

std::string TestCertificates::caFile() const {
    return (folder.path() / "ca.pem").string();
}

// The name serves as both the common name and the base of the file names, so a second call with
// the same name overwrites the first one's files.
std::string TestCertificates::serverKeyAndCertificate(const std::string& name,
                                                      const std::string& alternativeNames) const {
    const std::string base = (folder.path() / name).string();
    // The alternative names enter the certificate at the signing step through -extfile; the
    // request carries only the common name.
    folder.write(name + ".ext", "subjectAltName=" + alternativeNames + "\n");
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    run({"x509", "-req", "-in", base + ".csr", "-CA", caFile(), "-CAkey", (folder.path() / "ca.key").string(),
         "-CAcreateserial", "-out", base + ".crt", "-days", "2", "-extfile", base + ".ext"});
    const std::string combined = base + ".pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(combined) << TempDir::read(base + ".key") << TempDir::read(base + ".crt");
    return combined;
}

void TestCertificates::run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = {"openssl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers refer to the strings in all, which must not change or go before the spawn.
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Appending keeps the messages of earlier commands, so the exception's text can include those
    // as well.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder.path() / "openssl.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: without a started child there is nothing to wait for. An end by a signal
    // counts as a failure like a non-zero exit code.
    if (failed || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + arguments.at(0) +
                                 " failed: " + TempDir::read(folder.path() / "openssl.log"));
}

} // namespace Velmora::Testing
