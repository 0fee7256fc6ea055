/*
 * Connects the standard streams, then returns what main_entry makes of the arguments.
 */
#include "app/startup.h"
#include "platform/program_start.h"

int main(int argc, char** argv) {
    vesk::platform::connect_standard_streams();
    return vesk::app::main_entry(vesk::platform::program_arguments(argc, argv));
}
