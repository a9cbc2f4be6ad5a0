#pragma once

// Process set-up of the host on Windows, in plain Win32 so that it stays apart from Qt.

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

// Marks a running host for the installer with a named mutex, held for the life of the object.
// An upgrade asks every running host to quit, then waits until no process holds the name any
// more before it replaces the files (a running exe cannot be overwritten on Windows).
class RunningMarker {
public:
    RunningMarker();
    ~RunningMarker();
    RunningMarker(const RunningMarker&) = delete;
    RunningMarker& operator=(const RunningMarker&) = delete;

private:
    void* m_mutex = nullptr;
};

// The process command line split by the Windows rules, program path dropped, each argument in
// UTF-8; an argument that is not valid UTF-16 becomes an empty text.
std::vector<std::string> commandLineArguments();

} // namespace mervantole::host::win32
