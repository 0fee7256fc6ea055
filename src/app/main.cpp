/*
 * Process entry point: the exit code is whatever `main_entry` returns.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
    return vesk::app::main_entry(argc, argv);
}
