#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace tovrin::app {

// Plain POSIX file steps for the update. Each failure is a FileFailure with the errno of the
// call that failed, because the update's lines depend on it (and QFile hides it).

/// Renames a file or folder; the replaceable rename of every update step (moves and journal writes).
using RenameFn = std::function<void(const QString& from, const QString& to)>;

/// The real rename: rename(2), which replaces a file target and renames a folder as a folder.
void renameEntity(const QString& from, const QString& to);

/// Something (a file, a folder or a link) exists at the path; links are not followed.
bool existsAt(const QString& path);
bool isFolder(const QString& path);
/// Creates the folder and its parents.
void makeFolders(const QString& path);
/// Writes the bytes to the file and fsyncs it before closing.
void writeSynced(const QString& path, const QByteArray& bytes);
/// Hands out at most `capacity` bytes into `buffer`: the count, 0 at the end, below 0 to stop.
using ChunkReader = std::function<long long(char* buffer, long long capacity)>;
/// Writes the chunks `read` hands out to the file, one buffer at a time, and fsyncs it before
/// closing. False, with the file left as far as it got, when `read` stopped it.
bool writeSyncedFrom(const QString& path, const ChunkReader& read);
/// Writes "<path>.tmp", fsyncs it, renames it over the path with `rename`, then fsyncs the folder,
/// so a reader sees the old or the new content, never a torn one.
void writeReplacing(const QString& path, const QByteArray& bytes, const RenameFn& rename = renameEntity);
/// The whole file; FileFailure when it cannot be read.
QByteArray readWhole(const QString& path);
/// Puts a copy of `target` at `aside` (an existing `aside` is replaced) while `target` stays in
/// place: a hard link where the file system allows it, else a rename. The caller then renames the
/// new file over `target` in one step, so a crash between the two never leaves `target` missing.
void keepAside(const QString& target, const QString& aside, const RenameFn& rename);
/// Both paths name the very same file (hard links of one inode).
bool sameFile(const QString& a, const QString& b);
/// Undoes `keepAside`: the file at `aside` goes back to `target` (just dropped when it is `target`).
void putBack(const QString& aside, const QString& target, const RenameFn& rename);
/// Deletes a file or link; nothing when there is none.
void removeFile(const QString& path);
/// Deletes a folder only when it is empty; false otherwise.
bool removeEmptyFolder(const QString& path);
/// Deletes a folder with its contents; false when something stayed.
bool removeTree(const QString& path);
/// The lower-case hexadecimal SHA-256 of a file.
QByteArray sha256OfFile(const QString& path);
/// The canonical form of a path whose last parts may not exist yet: the longest existing prefix
/// is resolved (links included) and the rest is appended after normalising "." and "..".
QString canonicalLoose(const QString& path);
/// `inner` lies strictly inside `outer` (both canonical).
bool strictlyInside(const QString& inner, const QString& outer);

}  // namespace tovrin::app
