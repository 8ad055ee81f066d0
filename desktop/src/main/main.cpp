/*
 * Parses the command-line arguments and exits with whatever run returns.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) {
    return morvane::desktop::run(morvane::desktop::read_options({argv, static_cast<std::size_t>(argc)}));
}
