#pragma once

// File, archive and process routines of the self-updater: the program's own path and
// version, the private downloads folder, ZIP packages, package checks, and the three
// processes of an update (old node -> updater -> new node).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltra {

// "%d.%d.%d" of a file version; the build number is left out.
std::string FormatFileVersion(uint32_t Major, uint32_t Minor, uint32_t Release);

// The version text of a program file. Linux executables carry no version resource: the
// running executable has the version of this build, any other file has none (empty text).
std::string GetFileVersion(const std::string& FileName);
// The version text of this build ("%d.%d.%d").
std::string GetAppFileVersion();
// Full path of the running executable, in the program folder.
std::string GetAppFileName();
// A new private folder (mode 0700, made with mkdtemp under $TMPDIR or /tmp) for downloaded
// packages, with a trailing separator; empty when none can be made.
std::string GetDownloadsPath();
// Folder and name joined with exactly one separator.
std::string CombinePath(const std::string& Folder, const std::string& Name);

// Starts a program with an argument vector (no shell): Args[0] is the program's full path.
// The child gets no descriptors but 0, 1 and 2, an empty signal mask and default signal
// actions. True when the process was created; its id is stored in *Pid when given.
bool StartProcess(const std::vector<std::string>& Args, pid_t* Pid = nullptr);

// Whether the name ends in ".zip", ignoring case.
bool IsZipPackage(const std::string& FileName);
// Whether the text can serve as a file name inside a folder: not empty, not "." or "..",
// no "/" and no NUL.
bool IsPlainFileName(const std::string& Name);

// Raises ERequireException when an entry of the ZIP would be written outside the folder it
// is extracted into (an absolute name or a ".." component).
void CheckZipEntries(const std::string& ZipFile);
// Extracts every entry into the folder, creating subfolders and replacing existing files.
// The entries are checked first; a refused archive writes nothing.
void ExtractZip(const std::string& ZipFile, const std::string& Folder);
// Extracts the entry EntryName (matched ignoring case) into Folder/EntryName; false when the
// archive has no such entry. EntryName must be a plain file name.
bool ExtractZipFile(const std::string& ZipFile, const std::string& EntryName, const std::string& Folder);
// Raises ERequireException "not found appfile in zip" when the ZIP lacks the entry.
void CheckZipAppFile(const std::string& ZipFile, const std::string& EntryName);
// For a ZIP package: its entries stay inside their folder and it holds the running
// executable's file name. Nothing for an executable package.
void CheckPackage(const std::string& Package);

// Lower-case hex SHA-256 of a byte string and of a file's content.
std::string Sha256Hex(const std::string& Data);
std::string FileSha256Hex(const std::string& FileName);

// Deletes the file; when that fails, waits 3 seconds and deletes again. A second failure
// raises an Exception.
void DeleteFileRetry(const std::string& FileName);

// RunZipUpdater for a ZIP package, else RunExeUpdater.
bool RunUpdater(const std::string& Package);
// Takes the new executable out of the ZIP into the package's folder and starts it as
// "<new> update <old> <package>"; false when the ZIP has no such entry.
bool RunZipUpdater(const std::string& Package);
// Starts the downloaded executable as "<package> update <old> <package>".
bool RunExeUpdater(const std::string& Package);
// Replaces the old executable by the package's program and starts it as "<old> updated".
// The new program is written beside the old one before the old one is deleted, so a
// package that cannot be read leaves the old program in place.
bool InstallUpdate(const std::string& OldAppPath, const std::string& Package);
// Waits until the process that started this one has exited, at most TimeoutMs.
void WaitForParentExit(int TimeoutMs);

}  // namespace veltra
