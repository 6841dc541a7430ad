// The command-line options record.
#include "runtime/options.h"

namespace {

Options process_options;

}  // namespace

const Options& options() {
    return process_options;
}

Options& options_edit() {
    return process_options;
}
