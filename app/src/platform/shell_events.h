#pragma once

// What the desktop shell tells the program of its run and of the main
// window. The program's hooks take these as they are: the shell's events
// are the program's.

namespace corvid::platform::gui {

enum class RunEvent { Ready, ExitRequested, Exit };
// Resized also stands for a change of the window's minimised state.
enum class WindowEvent { Resized, CloseRequested, Destroyed };

}  // namespace corvid::platform::gui
