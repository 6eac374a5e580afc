// qbprepare: the Cardwise Version 3 database preparation utility.
#include "utility/fltk/program_main.h"

int main(int argc, char** argv) {
  return ProgramMain(argc, argv);
}
