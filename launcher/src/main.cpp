/*
 * Process entry point; run never returns.
 */
#include "run.hpp"

int main() { qhv::launcher::run(); }
