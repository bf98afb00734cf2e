/*
 * Passes the process arguments to aq::programMain and returns its result.
 */
#include "client/app/cli.h"

int main(int argc, char** argv) { return aq::programMain(argc, argv, nullptr); }
