/*
 * Program entry: the whole program runs inside talvik::run, whose result is returned.
 */
#include "lib/run.h"

int main() { return talvik::run(); }
