// pellctl: the operator's tool for the store a pelld host keeps.
#include "cli.hpp"

int main(int argc, char** argv) { return pellctl::pellctl_main(argc, argv); }
