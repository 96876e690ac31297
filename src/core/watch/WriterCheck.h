#pragma once
// "Is another program still writing this file?" Linux has no share modes that refuse a reader
// while a writer holds the file, so the snapshotter asks the kernel for a read lease, which it
// grants only while no process has the file open for writing, and gives it back at once. A lease
// is granted only on a file the user owns (or with CAP_LEASE) on a file system that supports
// leases; elsewhere the answer is "unknown" and the snapshotter relies on its size-and-time settle
// check alone (the archive also refuses a version whose file changed while it was read).

#include "platform/FilePath.h"

#include <functional>

namespace Velmora {

enum class WriterCheck {
    NO_WRITERS, // the lease was granted: nobody has the file open for writing
    WRITERS,    // the lease was refused because the file is open for writing
    UNKNOWN,    // no lease for this file (not its owner, or no lease support)
};

// The kernel's answer for an open read-only descriptor.
WriterCheck checkForWriters(int descriptor);
// The question as the snapshotter asks it; tests give their own answers.
using WriterCheckFunction = std::function<WriterCheck(int descriptor)>;

// The snapshotter's lock test: opens the file for reading with Corvane's own writers denied and
// asks the check. FileException "Can't get read handle" with errno (EAGAIN when another process
// writes to it) when the file cannot be opened so or is being written.
void testReadHandle(const FilePath& file, const WriterCheckFunction& check);
// The same test of a descriptor the caller opened so: FileException "Can't get read handle"
// (EAGAIN) when another process writes to the file.
void testOpenReadHandle(int descriptor, const WriterCheckFunction& check);

} // namespace Velmora
