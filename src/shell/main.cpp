// Entry point of the desktop application.
#include "shell/launcher.h"

int main() { return shell::run(shell::native_launch_options()); }
