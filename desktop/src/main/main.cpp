#include "lib/run.hpp"

int main() { return morvane::desktop::run(); }
