#pragma once

// Process set-up of the host on Windows, in plain Win32 so that it stays apart from Qt.

#include <cstdint>
#include <string>
#include <vector>

namespace mervantole::host::win32 {

// Joins the console of the program that started us, so that a failed start can be read there. A
// debugger session without one gets a console of its own.
void attachParentConsole();

// The main thread as a single-threaded COM apartment for the life of the object.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool m_initialised = false;
};

// The named mutex that marks the session's running host, held for the life of the object. The
// installer (packaging/windows/installer.nsi) opens the very name: an upgrade asks every running
// host to quit, then waits until no process holds the name any more before it replaces the files
// (a running exe cannot be overwritten on Windows). A second start finds the name taken and hands
// over to the copy that runs. The system closes the handles of a process that ends, crashed or
// not, so a marker never outlives its copy.
class RunningMarker {
public:
    enum class Claim { Taken, HeldElsewhere, Unavailable };

    RunningMarker() = default;
    ~RunningMarker();
    RunningMarker(const RunningMarker&) = delete;
    RunningMarker& operator=(const RunningMarker&) = delete;

    // Creates the name. When another process has it already (a running copy, or the installer
    // looking at it for a moment) nothing is kept: a copy that only passed by must not keep the
    // name alive after the one holding it has ended. Unavailable when the name cannot be made.
    Claim claim();

private:
    void* m_mutex = nullptr;
};

// The name of the pipe a second start hands over through, in UTF-8: one per session and user,
// since every session of the machine shares the pipe namespace.
std::string handoverPipeName();

// Lets the process serving the given pipe handle bring its window to the foreground, which
// Windows grants only to the program the user just started.
void allowForegroundFor(std::intptr_t pipe);

// Ends the process once main's own clean-up is done, without the C and C++ runtime DLLs' clean-up
// at process exit. Under Wine that clean-up (libstdc++'s, deleting its thread-specific key)
// waited for good on the threads library's key lock, with no other thread left in the process:
// the program hung after its end, holding the installer's mutex. Buffered output is flushed first.
[[noreturn]] void endProcess(int code);

// The process command line split by the Windows rules, program path dropped, each argument in
// UTF-8; an argument that is not valid UTF-16 becomes an empty text.
std::vector<std::string> commandLineArguments();

} // namespace mervantole::host::win32
