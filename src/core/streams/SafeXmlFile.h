#pragma once
// The one way the core writes and reads its XML files (User.xml, Data.xml): a save goes to
// P + ".tmp" first, the previous P becomes P + ".bak" (or the new content is copied there when
// there was no P), and the ".tmp" is renamed over P; a load falls back to P + ".bak". Each file
// has a gate that stays shut until the file was loaded once, so that a program that failed before
// loading never writes over what is on disk; and a file whose both copies were unreadable is set
// aside by the first save instead of being rotated out of existence.

#include "platform/FilePath.h"

#include <string>

namespace Velmora {

class Serialisable;

// The gate of one file.
struct XmlFileGate {
    // The file may be written: set by its first load attempt (or the set-up of a new user).
    bool markedSafe = false;
    // The last load found neither copy readable although one existed: the next save first renames
    // them to P + ".unreadable-<UTC time>" (and P + ".bak.unreadable-<UTC time>").
    bool setAsideBeforeSave = false;
};

// Writes the object to target through target + ".tmp" (created 0600, synced to the disk with
// ALLOW_HARD_FLUSHES) and keeps the previous content in target + ".bak". Throws FileException
// "Couldn't write user data (STD ex): ..." when the new content cannot be written (target and
// backup then untouched), or the platform's FileException when the final rename fails. Saves run
// one at a time.
void writeXmlFileSafely(const Serialisable& object, FilePath target);

// Reads one file into the object; false when the file cannot be read or the object refuses it.
// The XML reader's own refusal (an empty file) leaves as its exception.
bool deserialiseFromFile(Serialisable& object, FilePath file);

// Loads target, falling back to target + ".bak"; an exception from reading target counts as a
// failed load, and only an exception from the backup too leaves. Sets gate.markedSafe whatever
// the result, and gate.setAsideBeforeSave when both copies failed while one of them existed.
bool loadXmlFile(Serialisable& object, FilePath target, XmlFileGate& gate, const std::string& kind);

// Renames the existing copies of target aside when the gate asks it (logged), and clears the
// request. Called by a save just before it writes.
void setAsideUnreadableCopies(const FilePath& target, XmlFileGate& gate);

} // namespace Velmora
