/*
 * Starts the application and exits with 0 once run_application returns.
 */
#include "app/run.hpp"

int main() { velmora::app::run_application(); }
