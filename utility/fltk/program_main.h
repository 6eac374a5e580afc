// The program: qbprepare, the Cardwise Version 3 database preparation
// utility.
//
// ProgramMain starts the server log in the data folder that the environment
// names (qbLogStartOnce; utility/program_settings.h), installs the FLTK UI
// port, makes the main window with its form and runs FLTK's event loop
// through the general loop (platform/fltk/fltk_loop.h) until the window
// closes; the dataset layer calls the client's entry points through the
// program's session (qbUtilityEntryPoints). Then the table is closed and the
// session closes its databases and calls DbiExit. The engine starts with
// the first run, as the dataset's first open calls DbiInit, which hands it
// the program's settings (qbUtilityClientEnv).
//
// The command-line arguments are the engine's: the first names the server's
// settings file, which the embedded server reads at its start. FLTK is given
// none of them.
#ifndef QB_UTILITY_FLTK_PROGRAM_MAIN_H_
#define QB_UTILITY_FLTK_PROGRAM_MAIN_H_

// Runs the program; returns its exit status (0).
int ProgramMain(int argc, char** argv);

#endif  // QB_UTILITY_FLTK_PROGRAM_MAIN_H_
