// Which file a launch runs, decided once for every launch of the library.
//
// Command lines written for Windows name programs such as "wpr.exe" and
// "7za.exe". On POSIX a name ending in ".exe" that names no existing program
// falls back to the same name without ".exe", so "7za.exe" finds the system's
// 7za. A program that cannot be found is not started at all.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ovk::process {

/// Pure form of the lookup, for POSIX names: a name holding a '/' is taken as
/// a path; a bare name is looked for in each directory of `searchPath`
/// (':'-separated, an empty entry meaning the current directory).
/// `isExecutable` answers for one candidate path. Returns the path to run, or
/// nothing when neither the name nor its ".exe"-less form is found.
std::optional<std::string> findProgram(const std::string& program, const std::string& searchPath,
                                       const std::function<bool(const std::string&)>& isExecutable);

/// The lookup of every program started on POSIX: findProgram over this
/// process's search path (programSearchPath: PATH, as root only its trusted
/// folders, the system's folders without one) of the regular files it may
/// execute; as root only files the start's check passes (CheckedProgram.h),
/// whether named or found. POSIX only; blocks on a stat of each candidate;
/// any thread.
std::optional<std::string> findProgramOnPath(const std::string& program);

/// The library's launches: on POSIX findProgramOnPath (as root a program
/// named by its path, too, only as the start's check passes it); on Windows
/// the name unchanged (the system resolves it). Nothing when the program does
/// not exist.
std::optional<std::wstring> resolveLaunchProgram(const std::wstring& program);

} // namespace ovk::process
