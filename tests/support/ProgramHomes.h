#pragma once
// Users' installations as the real-program tests set them up: each user a home folder of the
// test's (the data folder the program finds through XDG_DATA_HOME, its settings folder and the
// folder the user backs up), the accounts at the central server's stand-in (its own program, over
// TLS), made the way a first start makes them: the root object in a forked child of the test,
// with a scripted set-up (AccountSetUp). The test process starts no thread of its own, so its
// forked children may start the core's. The programs themselves run as RunningProgram children.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Velmora {

class VelmoraClass;

namespace Testing {

class TempDir;
class TestCertificates;

struct ProgramHome {
    ProgramHome(const TempDir& root, const std::string& name, std::string id);
    std::filesystem::path folder() const { return path / "data/Corvane"; }
    std::filesystem::path watched() const { return path / "Documents"; }
    std::filesystem::path database() const { return folder() / "corvane.db"; }
    // The end of the program's logs, and what it wrote on its error stream.
    std::string log() const;
    std::string err() const;

    std::filesystem::path path;
    std::string id;
    uint32_t port;             // the buddy port it serves on
    bool takesOver = false;    // its first start uses the existing account of the id
    bool defaultPorts = false; // its record has a new record's ports, not the port above
};

// In a forked child: the root object on the home's data folder, started with nothing done at start
// on its own (no handshake, no address registration), the body run, then stopped in order, which
// saves the user's record and the data file. The body's nonzero result ends the child at once; a
// child that runs for ten minutes is ended by its alarm (142).
int withRootObject(const ProgramHome& home, const std::function<int(VelmoraClass&)>& body);

using Rows = std::vector<std::vector<std::string>>;

// The rows of a query on a program's database, opened read-only beside the running program; empty
// when the database cannot be read yet.
Rows rowsOf(const std::filesystem::path& database, const std::string& sql);
// The first value of the query's first row; "-" when there is none.
std::string valueOf(const std::filesystem::path& database, const std::string& sql);
// Runs the statements on the database file, read-write; false when one fails.
bool execute(const std::filesystem::path& database, const std::string& sql);

// The home's constants.xml: everything stays on loopback (the central server is the stand-in on
// that port, the chat server refuses) and the periods of the backup are short, so that versions are
// made and sent within a test. The extra settings are added as they are.
void writeProgramConstants(const TempDir& root, const ProgramHome& home, uint16_t port,
                           const TestCertificates& certificates, const std::string& extraConstants = "");

// Inside withRootObject's body: the user backs up the home's documents, every change a version at
// once; 0 when it does, 11 when the folder was refused.
int watchDocuments(const ProgramHome& home);

// Bob's account first; Alice's names Bob as her buddy (each home by its id), adds a disk location in the
// given folder when one is given, and backs up her documents (every change a version at once); Bob allows
// her. Each allows the other, so each holds the other's key from the server. 0 when all went well; else 1
// Bob's account failed, 10 Bob not allowed, 11 not watched, 12 Bob refused Alice, 13 the disk refused, 14 the
// disk not added.
int makeBuddies(const ProgramHome& alice, const ProgramHome& bob, const std::filesystem::path& disk = {});
// Every home's account first; then each names and allows every other and backs up its documents
// (every change a version at once). 0 when all went well; else 1 an account failed, 10 a buddy
// not allowed, 11 not watched.
int makeAllBuddies(const std::vector<const ProgramHome*>& homes);

// The files below a folder (paths relative to it), each compared with its restored copy below the
// other folder: the same bytes, the same modification time (the archive keeps times in 100 ns
// steps) and the same permission bits (st_mode & 0777: a set-user-ID, set-group-ID or sticky bit
// does not come back). A failure names the file.
// Written as an editor saves, with a time and mode of its own: a new file made in the drafts folder
// (on the same file system), given its time and mode, then renamed over the old one, so that the
// watcher sees only the finished file, however slow the machine.
void saveAsAnEditorDoes(const std::filesystem::path& path, const std::string& content,
                        std::filesystem::file_time_type time, const std::filesystem::path& drafts,
                        std::filesystem::perms mode);

std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& folder);
void expectRestoredAsTheOriginals(const std::filesystem::path& originals,
                                  const std::filesystem::path& restored,
                                  const std::vector<std::filesystem::path>& relativePaths);

} // namespace Testing
} // namespace Velmora
