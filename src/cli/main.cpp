// The entry point.
#include "base/system.hpp"
#include "cli/dispatch.hpp"

// The streams are prepared first, before `dispatch` can print; its result is the exit code.
int main(int argc, char** argv) {
  parlox::sys::prepare_standard_streams();
  return parlox::cli::dispatch(parlox::sys::utf8_arguments(argc, argv));
}
